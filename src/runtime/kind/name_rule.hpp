// What every name shares, written in a resource or made from a dbt
// manifest, beside the rules of its own field: no control characters
// (a name is printed in log lines, messages and notices). Asset names
// are also file names, "{name}.yaml" in the target and "{name}.json" /
// "{name}.lock" in the state directory, so no longer than a file system
// takes one. Condition names have no bound: the condition cache keeps a
// long one's record under a file name made to fit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/kind/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::kind {

// 255 bytes, what common file systems take for a file name, less the
// longest ending an asset name is given (".yaml", ".json", ".lock").
inline constexpr std::size_t kMaxAssetNameBytes = 250;

// How a message shows a name: control and bidi characters escaped
// ("\n", "\u001b", "\u202e"), at most 200 code points (a longer one is
// shown as its head and tail joined by "...").
std::string shown_name(std::string_view name);
// The same in single quotes.
std::string quoted_name(std::string_view name);

// Fails for `kind` with "{field} must not contain control characters:
// {quoted name}".
Expected<void, KindError> reject_control(std::string_view kind, std::string_view field, std::string_view name);

// Fails for `kind` with "{field} is {n} bytes long, more than the 250 an
// asset name can have: ..." saying why, then the quoted name.
Expected<void, KindError> reject_long_asset_name(std::string_view kind, std::string_view field,
                                                 std::string_view name);

}  // namespace tarv::kind
