// Object keys of the remote stores. A key text ("locks/x.lock") gets the
// configured prefix and becomes an object path: split at "/", empty
// segments dropped, each segment encoded ("." and ".." as "%2E" and
// "%2E%2E"; control bytes, DEL, bytes above 0x7F and the characters
// " # % * < > ? [ \ ] ^ ` { | } ~ as "%XX" in upper-case hex), joined
// with "/". So "team/a", "team/a/", "/team/a" and "team//a" give the same
// keys, and an empty prefix the same as none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarv::storage::remote {

std::string object_path(std::string_view key_text);
// The object path of "{prefix}/{key_text}", or of `key_text` alone.
std::string make_key(const std::optional<std::string>& prefix, std::string_view key_text);
// The inverse of one segment's encoding: every valid "%XX" becomes its
// byte; anything else stays as it is.
std::string decode_segment(std::string_view segment);

}  // namespace tarv::storage::remote
