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
// A reader written as a template over the value type reads both from a
// parsed Node and from the fast reader's Value (value.hpp); read_text()
// then reads the text with the fast reader first, and again with parse()
// only when that fails, so messages stay the same. Every record it nests
// must then be written the same way:
//
//   template <class V>
//   json::Result<void> decode(const V& n, LockInfo& out) {
//     return json::decode_struct(n, "struct LockInfo", json::field("execution_id", out.execution_id),
//                                json::field("acquired_at_epoch_secs", out.acquired_at_epoch_secs));
//   }
//
// A field of any JSON value is an nlohmann::json (strict.hpp).
//
// Failures are json::Error values; their display() is the text that
// stores wrap in their own error ("failed to serialize/deserialize: {}").
// Tagged unions read the tag themselves with Node::find and the message
// helpers of decode.hpp (see ConditionStatus).
#pragma once

#include "runtime/platform/json/decode.hpp"
#include "runtime/platform/json/error.hpp"
#include "runtime/platform/json/node.hpp"
#include "runtime/platform/json/value.hpp"
#include "runtime/platform/json/write.hpp"
