/*
 * Implements Base64 in both alphabets through one encoder and one strict decoder, plus SHA-256,
 * HMAC-SHA256 and lower-case hex. The digests first make sure OpenSSL is set up through
 * init_openssl, and a failing OpenSSL call throws InternalFailure instead of returning an error.
 */
#include "runtime/platform/crypto/encoding.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>

#include "runtime/platform/crypto/openssl_init.hpp"
#include "runtime/util/internal_failure.hpp"

namespace tarv::platform::crypto {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // The padded size is reserved even when no padding is written: 5 input bytes give (7 / 3) * 4 =
  // 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  // Each full group of three bytes becomes one 24-bit value cut into four 6-bit indices: "Man" is
  // 0x4D616E, which gives 19, 22, 5, 46 and so "TWFu".
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte left over gives two characters plus "==", two bytes give three characters plus "=";
  // the URL-safe form writes no padding.
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, const char* alphabet) {
  // Every byte outside the alphabet maps to -1, including an "=" that was not stripped as padding.
  std::array<int, 256> rev;
  rev.fill(-1);
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alphabet[k])] = k;
  // Strip padding: at most two "=" and only when it completes a quantum.
  size_t n = in.size();
  size_t pads = 0;
  // At most two "=" are stripped; a third stays in the text and fails the alphabet lookup below.
  while (n > 0 && in[n - 1] == '=' && pads < 2) {
    --n;
    ++pads;
  }
  // Padded text must fill whole 4-character quanta: "TQ==" is accepted, "TQ=" is not, and the
  // unpadded "TQ" is accepted.
  if (pads > 0 && in.size() % 4 != 0) return std::nullopt;
  // A final single character carries only 6 bits, too few for any byte.
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(n * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (size_t k = 0; k < n; ++k) {
    int v = rev[static_cast<unsigned char>(in[k])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // A byte is emitted whenever 8 bits are gathered; high bits that overflow acc are never read
    // again, since at most 13 low bits are still pending.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits must be zero, or the text is not a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStd); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrl); }

std::string sha256(std::string_view bytes) {
  init_openssl();
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                 nullptr) != 1) {
    throw InternalFailure("SHA-256 digest failed");
  }
  out.resize(len);
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view bytes) {
  init_openssl();
  // The buffer is the largest digest OpenSSL may write and is cut to the real length, 32 for
  // SHA-256.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  // An empty key is valid HMAC input; OpenSSL wants a non-null pointer.
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
            bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len)) {
    throw InternalFailure("HMAC-SHA256 failed");
  }
  out.resize(len);
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so the byte 0xA7 becomes "a7".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace tarv::platform::crypto
