// A Google fake (token endpoints and BigQuery REST) with a service-account
// key file, for the BigQuery tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "runtime/async/runtime.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"
#include "support/test_keys.hpp"

namespace tarv::test {

inline nlohmann::json answer(int status, nlohmann::json body) { return {{"status", status}, {"json", std::move(body)}}; }

inline nlohmann::json route(std::string method, std::string path, std::vector<nlohmann::json> responses,
                            std::optional<std::string> host = std::nullopt) {
  nlohmann::json r = {{"method", method}, {"path", path}, {"responses", responses}};
  if (host) r["host"] = *host;
  return r;
}

class GoogleFake {
 public:
  // `fake`: the script under tests/fakes/ (see HttpsFake).
  explicit GoogleFake(std::string fake = "https_fake.py")
      : fake_({"oauth2.googleapis.com", "bigquery.googleapis.com", "tokens.example.test"}, std::move(fake)) {}

  HttpsFake& fake() { return fake_; }
  const TempDir& dir() const { return dir_; }

  // A key file whose token_uri is `token_uri`; returns its path.
  std::string write_keyfile(const std::string& token_uri = "https://oauth2.googleapis.com/token",
                            const std::string& name = "key.json") {
    nlohmann::json key = {{"type", "service_account"},
                          {"project_id", "p"},
                          {"private_key_id", "abc"},
                          {"client_email", "sa@p.iam.gserviceaccount.com"},
                          {"private_key", test_keys().rsa_pkcs8},
                          {"token_uri", token_uri}};
    write_file(dir_ / name, key.dump());
    return (dir_ / name).string();
  }

  // The token endpoint answers with `token` (and the rest of `routes` follow).
  void script(std::vector<nlohmann::json> routes, const std::string& token = "tok-1") {
    routes.insert(routes.begin(), route("POST", "/token", {answer(200, {{"access_token", token},
                                                                        {"expires_in", 3599},
                                                                        {"token_type", "Bearer"}})}));
    fake_.script(routes);
  }

  std::vector<nlohmann::json> requests(const std::string& host) const {
    std::vector<nlohmann::json> out;
    for (auto& r : fake_.requests()) {
      if (r["host"] == host) out.push_back(r);
    }
    return out;
  }

 private:
  HttpsFake fake_;
  TempDir dir_;
};

}  // namespace tarv::test
