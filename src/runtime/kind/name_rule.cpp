/*
 * Name checks shared by the kinds. Their messages show a name through quoted_name, so a bad name
 * appears escaped and clipped rather than raw.
 */
#include "runtime/kind/name_rule.hpp"

#include "runtime/util/outside_text.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::kind {

namespace {

// A count of code points shown, not of bytes.
constexpr std::size_t kMaxQuoted = 200;

}  // namespace

std::string shown_name(std::string_view name) {
  // Clipping comes before escaping, so the result can run past 200 characters: a name of 200
  // newlines is shown as 400 characters.
  return util::escape_text(util::clip_utf8(name, kMaxQuoted), util::TextEscape::Controls);
}

std::string quoted_name(std::string_view name) { return "'" + shown_name(name) + "'"; }

// Any name without control characters passes, the empty one included; emptiness is checked
// elsewhere.
Expected<void, KindError> reject_control(std::string_view kind, std::string_view field, std::string_view name) {
  if (!util::has_control(name)) return {};
  return fail(KindError::invalid_spec(std::string(kind), std::string(field) +
                                                            " must not contain control characters: " +
                                                            quoted_name(name)));
}

Expected<void, KindError> reject_long_asset_name(std::string_view kind, std::string_view field,
                                                 std::string_view name) {
  // The bound is in bytes, not characters: 100 three-byte characters make 300 bytes and fail.
  if (name.size() <= kMaxAssetNameBytes) return {};
  return fail(KindError::invalid_spec(
      std::string(kind), std::string(field) + " is " + std::to_string(name.size()) + " bytes long, more than the " +
                             std::to_string(kMaxAssetNameBytes) +
                             " an asset name can have: it names the asset's files ('{name}.yaml' in the target, "
                             "'{name}.json' and '{name}.lock' in the state directory), and a file name holds at "
                             "most 255 bytes: " +
                             quoted_name(name)));
}

}  // namespace tarv::kind
