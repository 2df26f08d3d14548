/*
 * Loads an RSA private key from the first PEM block of a text, signs with RS256, exports the
 * public key as DER and builds signed JWTs. from_pem reads the block, chooses a decoder by its
 * label, then checks that the key is RSA. Each operation first clears this thread's OpenSSL error
 * queue, so the error text a failure carries belongs to that call.
 */
#include "runtime/platform/crypto/rsa.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "runtime/platform/crypto/encoding.hpp"
#include "runtime/platform/crypto/openssl_init.hpp"

namespace tarv::platform::crypto {

namespace {

// The text of the most recent OpenSSL error of this thread (the queue is
// cleared), or `fallback` when there is none.
std::string openssl_error(std::string_view fallback) {
  // The queue is drained completely, keeping only its last code, so no stale entries remain for a
  // later call.
  unsigned long code = ERR_get_error();
  unsigned long next;
  while ((next = ERR_get_error()) != 0) code = next;
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

CryptoError invalid_key(std::string message) { return {CryptoError::Code::InvalidKey, std::move(message)}; }

struct PemBlock {
  std::string name;
  std::string header;
  std::string der;
};

Expected<PemBlock, CryptoError> read_first_block(std::string_view pem) {
  init_openssl();
  ERR_clear_error();
  // The memory BIO only reads from `pem`, so the text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return fail(invalid_key(openssl_error("cannot allocate a memory buffer")));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio never decrypts, so it never asks for a pass phrase.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // The queue is cleared here so that a later openssl_error call does not pick up this parse
    // failure.
    ERR_clear_error();
    return fail(invalid_key("no PEM block found"));
  }
  // The name, header and DER are copied into owned strings before the OpenSSL buffers are freed; a
  // null header becomes "".
  PemBlock block{name, header ? header : "", std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

// How a block of another kind is named in a message: by its label when
// that is one of the usual ones. Any other label may be part of a damaged
// key (a key on one line reads as a label), so it is not shown.
std::string block_kind(std::string_view label) {
  static constexpr std::string_view kKnown[] = {
      "RSA PRIVATE KEY", "DSA PRIVATE KEY",     "EC PRIVATE KEY",      "OPENSSH PRIVATE KEY",
      "PUBLIC KEY",      "RSA PUBLIC KEY",      "CERTIFICATE",         "TRUSTED CERTIFICATE",
      "X509 CRL",        "CERTIFICATE REQUEST", "PKCS7",               "CMS",
      "EC PARAMETERS",   "DH PARAMETERS",       "ATTRIBUTE CERTIFICATE",
  };
  for (std::string_view known : kKnown)
    if (label == known) return "PEM block '" + std::string(label) + "'";
  return "PEM block";
}

}  // namespace

void RsaPrivateKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Expected<RsaPrivateKey, CryptoError> RsaPrivateKey::from_pem(std::string_view pem, PemForms forms) {
  PemBlock block = TARV_TRY(read_first_block(pem));
  // The d2i calls move `p` forward past what they read.
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  EVP_PKEY* key = nullptr;
  // A PKCS#8 "PRIVATE KEY" block is accepted in both forms, but "RSA PRIVATE KEY" only with
  // Pkcs8OrPkcs1. Under the other form it reaches the final branch: "unexpected PEM block 'RSA
  // PRIVATE KEY': expected PRIVATE KEY".
  if (block.name == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block.der.size()));
    if (!info) return fail(invalid_key(openssl_error("malformed PKCS#8 structure")));
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) return fail(invalid_key(openssl_error("unreadable PKCS#8 key")));
  } else if (block.name == "RSA PRIVATE KEY" && forms == PemForms::Pkcs8OrPkcs1) {
    // A legacy encrypted PKCS#1 key announces itself in the block's headers (as in "Proc-Type:
    // 4,ENCRYPTED"), so it is refused before any decoding.
    if (block.header.find("ENCRYPTED") != std::string::npos) {
      return fail(invalid_key("encrypted private keys are not supported"));
    }
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(block.der.size()));
    if (!key) return fail(invalid_key(openssl_error("malformed PKCS#1 RSA key")));
  } else if (block.name == "ENCRYPTED PRIVATE KEY") {
    return fail(invalid_key("encrypted private keys are not supported"));
  } else {
    return fail(invalid_key("unexpected " + block_kind(block.name) + ": expected PRIVATE KEY" +
                            (forms == PemForms::Pkcs8OrPkcs1 ? " or RSA PRIVATE KEY" : "")));
  }
  // The key is wrapped before the type check, so the failure return below still frees it.
  RsaPrivateKey out(key);
  // A PKCS#8 block can hold keys of other types, such as EC keys.
  if (!EVP_PKEY_is_a(key, "RSA")) return fail(invalid_key("the key is not an RSA key"));
  return out;
}

Expected<std::string, CryptoError> RsaPrivateKey::sign_rs256(std::string_view data) const {
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    return fail(CryptoError{CryptoError::Code::Sign, openssl_error("cannot start signing")});
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The first call, with a null buffer, only reports the largest signature size; the second writes
  // the signature and sets its real length.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
    return fail(CryptoError{CryptoError::Code::Sign, openssl_error("signing failed")});
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1) {
    return fail(CryptoError{CryptoError::Code::Sign, openssl_error("signing failed")});
  }
  sig.resize(len);
  return sig;
}

Expected<std::string, CryptoError> RsaPrivateKey::public_key_der() const {
  ERR_clear_error();
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the SubjectPublicKeyInfo encoding itself, and that
  // buffer is freed after it is copied.
  int len = i2d_PUBKEY(key_.get(), &der);
  if (len <= 0) return fail(CryptoError{CryptoError::Code::Encode, openssl_error("cannot encode the public key")});
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Expected<std::string, CryptoError> jwt_rs256(const RsaPrivateKey& key, std::string_view claims_json) {
  // The JWT is base64url(header) "." base64url(claims) "." base64url(signature), and the signature
  // covers the first two parts. claims_json is encoded exactly as given and not checked here.
  static constexpr std::string_view header = R"({"typ":"JWT","alg":"RS256"})";
  std::string input = base64url_encode(header) + "." + base64url_encode(claims_json);
  std::string sig = TARV_TRY(key.sign_rs256(input));
  return input + "." + base64url_encode(sig);
}

}  // namespace tarv::platform::crypto
