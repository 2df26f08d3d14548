/*
 * Sets OpenSSL up at most once per process without its exit clean-up, and registers handlers for
 * that clean-up.
 */
#include "runtime/platform/crypto/openssl_init.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace tarv::platform::crypto {

void init_openssl() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

void before_openssl_cleanup(void (*handler)()) { OPENSSL_atexit(handler); }

}  // namespace tarv::platform::crypto
