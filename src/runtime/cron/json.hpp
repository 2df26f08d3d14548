// Cron schedules inside JSON records: written as a string holding the text as
// written, read from a string that must be a valid cron expression.
#pragma once

#include "runtime/cron/cron.hpp"
#include "runtime/platform/json/decode.hpp"

namespace tarv::cron {

// Found by argument-dependent lookup from decode_struct, std::optional and
// std::vector readers of the JSON layer.
platform::json::Result<void> decode(const platform::json::Node& n, CronSchedule& out);

// nlohmann's hook: `o["checkAt"] = schedule;` writes the text.
template <class BasicJson>
void to_json(BasicJson& j, const CronSchedule& d) {
  j = d.text();
}

}  // namespace tarv::cron
