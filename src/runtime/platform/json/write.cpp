/*
 * Turns an ordered JSON value into text with nlohmann's dump, returning any exception the library
 * throws as an error instead.
 */
#include "runtime/platform/json/write.hpp"

#include <nlohmann/json.hpp>

namespace tarv::platform::json {

namespace {

Result<std::string> dump(const Ordered& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Only a message beginning "[json.exception" loses its bracketed id, so "[json.exception.x]
    // text" keeps "text"; any other message stays whole.
    if (auto end = what.find("] "); what.rfind("[json.exception", 0) == 0 && end != std::string::npos)
      what = what.substr(end + 2);
    return fail(Error{std::move(what), {}});
  }
}

}  // namespace

Result<std::string> compact(const Ordered& value) { return dump(value, -1); }

Result<std::string> pretty(const Ordered& value) { return dump(value, 2); }

}  // namespace tarv::platform::json
