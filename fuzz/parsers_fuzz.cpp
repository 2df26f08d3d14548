// libFuzzer target for the duration and cron parsers: any input must give a
// value or an error, never a crash, and the results must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/cron/cron.hpp"
#include "runtime/duration/duration.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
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
  return 0;
}
