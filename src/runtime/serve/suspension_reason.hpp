// The reasons the server writes into the suspensions it makes itself, and
// how they are told apart from any other suspension (an operator's halt,
// whatever its text): the server lifts only its own when the asset is
// found Ready again; every other suspension holds until it is resumed.
// The record keeps its one free-text reason, so the texts are the mark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarv::serve {

// "{failures} consecutive sync failures"
std::string failures_reason(std::uint32_t failures);

// "degradation after sync: ready conditions {before} → {after}"
std::string degradation_reason(std::uint64_t before, std::uint64_t after);

// Whether `reason` is exactly one of the two texts above (any numbers).
bool made_by_server(std::string_view reason);

}  // namespace tarv::serve
