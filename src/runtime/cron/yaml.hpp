// Cron schedules inside YAML records. Reading takes the scalar as text (in
// resource documents it must be a YAML string) and validates it; a bad
// expression fails with the validator's message. Writing gives a string
// holding the text as written ("@daily" stays "@daily").
#pragma once

#include "runtime/cron/cron.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/platform/yaml/read.hpp"

namespace tarv::platform::yaml {

template <>
struct Read<cron::CronSchedule> {
  static Expected<cron::CronSchedule, ReadError> read(const Node& n, Scalars s);
};

}  // namespace tarv::platform::yaml

namespace tarv::cron {

platform::yaml::Node to_yaml(const CronSchedule& c);

}  // namespace tarv::cron
