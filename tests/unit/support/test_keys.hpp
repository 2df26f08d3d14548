// Throw-away keys for tests, made once per test binary with the openssl
// command (no key lives in the repository).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/files.hpp"

namespace tarv::test {

struct TestKeys {
  std::string rsa_pkcs8;      // "PRIVATE KEY"
  std::string rsa_pkcs1;      // "RSA PRIVATE KEY", the same key
  std::string rsa_encrypted;  // "ENCRYPTED PRIVATE KEY" (pass phrase "secret")
  std::string ec_pkcs8;       // an EC key in a "PRIVATE KEY" block
};

inline const TestKeys& test_keys() {
  static const TestKeys keys = [] {
    TempDir dir;
    auto run = [&](const std::string& cmd) {
      std::string full = "cd '" + dir.path().string() + "' && " + cmd + " >/dev/null 2>&1";
      if (std::system(full.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
    };
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem");
    run("openssl pkey -in rsa.pem -traditional -out rsa1.pem");
    run("openssl pkcs8 -topk8 -in rsa.pem -v2 aes-256-cbc -passout pass:secret -out enc.pem");
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
    return TestKeys{read_file(dir / "rsa.pem"), read_file(dir / "rsa1.pem"), read_file(dir / "enc.pem"),
                    read_file(dir / "ec.pem")};
  }();
  return keys;
}

}  // namespace tarv::test
