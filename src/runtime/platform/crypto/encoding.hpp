// Byte encodings and digests over OpenSSL: Base64 (RFC 4648, standard
// and URL-safe alphabets), SHA-256 and HMAC-SHA256. Byte strings are
// carried in std::string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarv::platform::crypto {

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-", "_") without padding, as JSON Web Tokens use it.
std::string base64url_encode(std::string_view bytes);

// Decoders accept exactly what the matching encoder writes (padding is
// optional for both); anything else gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

// Raw 32-byte digests.
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view bytes);

// Lower-case hexadecimal form of any byte string.
std::string hex_lower(std::string_view bytes);

}  // namespace tarv::platform::crypto
