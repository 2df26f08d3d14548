/*
 * Reads a Duration from a JSON node, which must decode as a string; a parse failure is reported at
 * the node's position.
 */
#include "runtime/duration/json.hpp"

namespace tarv::duration {

platform::json::Result<void> decode(const platform::json::Node& n, Duration& out) {
  std::string text;
  if (auto r = platform::json::decode(n, text); !r) return r;
  auto parsed = Duration::parse(std::move(text));
  if (!parsed) return fail(platform::json::Error{parsed.error().display(), n.pos});
  out = std::move(parsed).value();
  return {};
}

}  // namespace tarv::duration
