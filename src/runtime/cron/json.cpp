/*
 * A non-string fails with the string decoder's error; an invalid expression fails with the cron
 * message at the node's position, leaving out unchanged.
 */
#include "runtime/cron/json.hpp"

namespace tarv::cron {

platform::json::Result<void> decode(const platform::json::Node& n, CronSchedule& out) {
  std::string text;
  if (auto r = platform::json::decode(n, text); !r) return r;
  auto parsed = CronSchedule::parse(std::move(text));
  if (!parsed) return fail(platform::json::Error{parsed.error().display(), n.pos});
  out = std::move(parsed).value();
  return {};
}

}  // namespace tarv::cron
