/*
 * Reading defers to the shared parsed-text reader; writing emits the stored text unchanged as a
 * YAML string.
 */
#include "runtime/cron/yaml.hpp"

namespace tarv::platform::yaml {

Expected<cron::CronSchedule, ReadError> Read<cron::CronSchedule>::read(const Node& n, Scalars s) {
  return read_parsed_text<cron::CronSchedule>(n, s);
}

}  // namespace tarv::platform::yaml

namespace tarv::cron {

platform::yaml::Node to_yaml(const CronSchedule& c) { return platform::yaml::Node::string(c.text()); }

}  // namespace tarv::cron
