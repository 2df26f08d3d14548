#include <nlohmann/json.hpp>

#include "interface/ls.hpp"
#include "interface/py/functions.hpp"

namespace tarv::py {

// list_resources(target_dir, kinds): the listing as compact JSON.
PyObject* list_resources(const Args& a) {
  auto listed = interface::ls::ls(a.text(0), a.list(1));
  if (!listed) return to_py_err(listed.error());
  auto text = platform::json::compact(listed->to_json());
  if (!text) return to_py_err(text.error());
  return text_result(*text);
}

}  // namespace tarv::py
