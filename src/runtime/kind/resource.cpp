#include "runtime/kind/resource.hpp"

namespace tarv::kind {

Expected<void, KindError> check_resource_name(std::string_view kind_name, std::string_view name) {
  if (name.empty()) return fail(KindError::invalid_spec(std::string(kind_name), "metadata.name must not be empty"));
  if (name.find_first_of("/\\'`") != std::string_view::npos || name.find("..") != std::string_view::npos)
    return fail(KindError::invalid_spec(
        std::string(kind_name),
        "metadata.name must not contain path separators, '..', or SQL metacharacters ('`)"));
  return {};
}

}  // namespace tarv::kind
