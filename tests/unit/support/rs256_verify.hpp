// Checks RS256 signatures and JSON Web Tokens in tests, against the DER
// public key of the signer.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "runtime/platform/crypto/encoding.hpp"

namespace tarv::test {

// Returns true only when `signature` verifies over `data` with SHA-256 and the RSA public key
// whose SubjectPublicKeyInfo DER is `public_der`; a key that does not parse or a verify setup that
// fails gives false, not an error.
inline bool rs256_verify(std::string_view public_der, std::string_view data, std::string_view signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(public_der.data());
  // d2i_PUBKEY moves `p` forward as it reads, and the unique_ptr frees the key on every return
  // path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_der.size())),
                                                          &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// header and claims hold the decoded segment text, empty when a segment is not valid base64url;
// signature_ok stays false unless the token has two dots and its signature verifies.
struct DecodedJwt {
  std::string header;
  std::string claims;
  bool signature_ok = false;
};

// Splits a compact JWS, decodes header and claims and checks the signature.
inline DecodedJwt decode_jwt(std::string_view token, std::string_view public_der) {
  DecodedJwt out;
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  // When there is no dot, a + 1 wraps to 0 and b is npos as well, so both checks turn away a token
  // with fewer than two dots.
  if (a == std::string_view::npos || b == std::string_view::npos) return out;
  out.header = platform::crypto::base64url_decode(token.substr(0, a)).value_or("");
  out.claims = platform::crypto::base64url_decode(token.substr(a + 1, b - a - 1)).value_or("");
  auto sig = platform::crypto::base64url_decode(token.substr(b + 1));
  // The signed input is the first two segments and the dot between them, as they stand in the
  // token, not their decoded text.
  out.signature_ok = sig && rs256_verify(public_der, token.substr(0, b), *sig);
  return out;
}

}  // namespace tarv::test
