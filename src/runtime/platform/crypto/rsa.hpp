// RSA private keys from PEM text, RS256 signatures, the DER form of the
// public half, and compact RS256 JSON Web Tokens. Keys are only ever
// read unencrypted: nothing here prompts for or accepts a pass phrase.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/util/expected.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tarv::platform::crypto {

struct CryptoError {
  enum class Code {
    InvalidKey,  // the PEM text is not a usable unencrypted RSA private key
    Sign,        // signing failed
    Encode,      // the public key could not be encoded
  };
  Code code;
  std::string message;
  std::string display() const { return message; }
};

// Which PEM blocks a key may come in.
enum class PemForms {
  Pkcs8,     // only "PRIVATE KEY" (unencrypted PKCS#8)
  Pkcs8OrPkcs1,  // also "RSA PRIVATE KEY" (PKCS#1)
};

class RsaPrivateKey {
 public:
  // Reads the first PEM block of `pem`. Encrypted keys ("ENCRYPTED
  // PRIVATE KEY", or PKCS#1 blocks with encryption headers), other
  // labels, other key types and damaged text are refused.
  static Expected<RsaPrivateKey, CryptoError> from_pem(std::string_view pem, PemForms forms);

  // RSASSA-PKCS1-v1_5 signature with SHA-256 of `data` (raw bytes).
  Expected<std::string, CryptoError> sign_rs256(std::string_view data) const;

  // The public key as a DER SubjectPublicKeyInfo.
  Expected<std::string, CryptoError> public_key_der() const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  explicit RsaPrivateKey(EVP_PKEY* k) : key_(k, Free{}) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Compact JWS of `claims_json` (already serialised, used verbatim):
// header {"typ":"JWT","alg":"RS256"}, Base64url parts joined by ".".
Expected<std::string, CryptoError> jwt_rs256(const RsaPrivateKey& key, std::string_view claims_json);

}  // namespace tarv::platform::crypto
