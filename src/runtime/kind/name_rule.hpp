// What every name shares, written in a resource or made from a dbt
// manifest, beside the rules of its own field: no control characters
// (a name is printed in log lines, messages and notices), and a name that
// becomes a file name no longer than a file system takes one. Asset names
// become "{name}.yaml" in the target and "{name}.json" / "{name}.lock" in
// the state directory; condition names "{name}.json" in the condition
// cache.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/kind/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::kind {

// 255 bytes, what common file systems take for a file name, less the
// longest ending a name is given (".yaml", ".json", ".lock").
inline constexpr std::size_t kMaxFileNameBytes = 250;

// How a message shows a name: control characters escaped ("\n",
// "\u001b"), at most 200 code points (a longer one is shown as its head
// and tail joined by "...").
std::string shown_name(std::string_view name);
// The same in single quotes.
std::string quoted_name(std::string_view name);

// Fails for `kind` with "{field} must not contain control characters:
// {quoted name}".
Expected<void, KindError> reject_control(std::string_view kind, std::string_view field, std::string_view name);

// Fails for `kind` with "{field} is {n} bytes long, more than the 250 a
// file name can take: {quoted name}".
Expected<void, KindError> reject_long_file_name(std::string_view kind, std::string_view field,
                                                std::string_view name);

}  // namespace tarv::kind
