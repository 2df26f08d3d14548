// libFuzzer target for the duration and cron parsers and the JSON readers:
// any input must give a value or an error, never a crash, and the results
// must hold together. The fast JSON reader may hand a text over to the
// full one, but never accept what the full one refuses nor read it
// differently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cron/cron.hpp"
#include "runtime/duration/duration.hpp"
#include "runtime/platform/json/record.hpp"
#include "runtime/platform/json/strict.hpp"

namespace fuzz_json {

namespace json = tarv::platform::json;

struct Entry {
  std::string name;
  std::optional<std::int64_t> offset;
  std::optional<double> ratio;
  bool operator==(const Entry&) const = default;
};

struct Record {
  std::uint64_t count = 0;
  std::optional<std::uint32_t> small;
  std::optional<bool> flag;
  std::vector<Entry> entries;
  std::optional<std::map<std::string, std::string>> labels;
  bool operator==(const Record&) const = default;
};

template <class V>
json::Result<void> decode(const V& n, Entry& out) {
  return json::decode_struct(n, "struct Entry", json::field("name", out.name), json::field("offset", out.offset),
                             json::field("ratio", out.ratio));
}

template <class V>
json::Result<void> decode(const V& n, Record& out) {
  return json::decode_struct(n, "struct Record", json::field("count", out.count), json::field("small", out.small),
                             json::field("flag", out.flag), json::field("entries", out.entries),
                             json::field("labels", out.labels));
}

}  // namespace fuzz_json

namespace {

namespace json = tarv::platform::json;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_json(const std::string& text) {
  auto node = json::parse(text);
  auto doc = json::Document::read(text);
  if (doc) check(node.has_value());
  if (!node) {
    check(!node.error().display().empty());
    check(!json::parse_strict(text));
    return;
  }

  // Generic values: equal wherever the fast reader gives one.
  auto slow = json::to_generic(*node);
  if (doc) {
    auto fast = json::to_generic(doc->root());
    if (fast) check(slow.has_value() && *fast == *slow && fast->dump() == slow->dump());
  }
  auto strict = json::parse_strict(text);
  check(strict.has_value() == slow.has_value());
  if (strict) check(strict->dump() == slow->dump());

  // A record: the same verdict and value on both readers.
  fuzz_json::Record from_node;
  auto by_node = decode(*node, from_node);
  if (doc) {
    fuzz_json::Record from_value;
    if (decode(doc->root(), from_value)) check(by_node.has_value() && from_value == from_node);
  }
  auto read = json::read_text<fuzz_json::Record>(text);
  check(read.has_value() == by_node.has_value());
  if (read) check(*read == from_node);
  else check(read.error().display() == by_node.error().display());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto duration = tarv::duration::Duration::parse(text);
  if (duration) {
    check(duration->text() == text);
    const auto length = duration->length();
    check(length.nanos < 1'000'000'000u);
    // The canonical text reads back as the same length.
    auto again = tarv::duration::parse_length(tarv::duration::format_length(length));
    check(again.has_value() && *again == length);
  } else {
    check(!duration.error().display().empty());
  }

  auto schedule = tarv::cron::CronSchedule::parse(text);
  if (schedule) {
    check(schedule->text() == text);
  } else {
    check(!schedule.error().display().empty());
  }

  check_json(text);
  return 0;
}
