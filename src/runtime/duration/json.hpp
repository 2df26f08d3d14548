// Durations inside JSON records: written as a string holding the text as
// written, read from a string that must parse as a duration.
#pragma once

#include "runtime/duration/duration.hpp"
#include "runtime/platform/json/decode.hpp"

namespace tarv::duration {

// Found by argument-dependent lookup from decode_struct, std::optional and
// std::vector readers of the JSON layer.
platform::json::Result<void> decode(const platform::json::Node& n, Duration& out);

// nlohmann's hook: `o["interval"] = duration;` writes the text.
template <class BasicJson>
void to_json(BasicJson& j, const Duration& d) {
  j = d.text();
}

}  // namespace tarv::duration
