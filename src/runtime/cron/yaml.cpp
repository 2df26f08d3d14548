#include "runtime/cron/yaml.hpp"

namespace tarv::platform::yaml {

Expected<cron::CronSchedule, ReadError> Read<cron::CronSchedule>::read(const Node& n, Scalars s) {
  auto text = Read<std::string>::read(n, s);
  if (!text) return fail(std::move(text).error());
  auto parsed = cron::CronSchedule::parse(std::move(text).value());
  if (!parsed) return fail(custom_error(n, parsed.error().display()));
  return std::move(parsed).value();
}

}  // namespace tarv::platform::yaml

namespace tarv::cron {

platform::yaml::Node to_yaml(const CronSchedule& c) { return platform::yaml::Node::string(c.text()); }

}  // namespace tarv::cron
