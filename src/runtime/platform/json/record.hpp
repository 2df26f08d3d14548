// The JSON layer for records: include this header to write a record's
// reader and writer. The pattern every record follows:
//
//   struct LockInfo { std::string execution_id; std::uint64_t acquired_at_epoch_secs; ... };
//
//   // Writer: keys in their declared order, then compact() or pretty().
//   json::Ordered to_json(const LockInfo& l) {
//     json::Ordered o = json::Ordered::object();
//     o["execution_id"] = l.execution_id;
//     o["acquired_at_epoch_secs"] = l.acquired_at_epoch_secs;
//     return o;
//   }
//   json::Result<std::string> text = json::pretty(to_json(lock));
//
//   // Reader: a decode() overload in the record's namespace, so that the
//   // record also reads as a member, a std::vector or std::optional element
//   // of another record. An optional member (std::optional) may be missing
//   // or null; every other member is required.
//   json::Result<void> decode(const json::Node& n, LockInfo& out) {
//     return json::decode_struct(n, "struct LockInfo",
//                                {json::field("execution_id", out.execution_id),
//                                 json::field("acquired_at_epoch_secs", out.acquired_at_epoch_secs)});
//   }
//   json::Result<LockInfo> read = json::read_text<LockInfo>(text);
//
// Failures are json::Error values; their display() is the text that
// stores wrap in their own error ("failed to serialize/deserialize: {}").
// Tagged unions read the tag themselves with Node::find and the message
// helpers of decode.hpp (see ConditionStatus).
#pragma once

#include "runtime/platform/json/decode.hpp"
#include "runtime/platform/json/error.hpp"
#include "runtime/platform/json/node.hpp"
#include "runtime/platform/json/write.hpp"
