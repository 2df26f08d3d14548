// The dbt Cloud credentials file: one YAML mapping with the texts
// "account-id", "token-value" and "account-host" (other keys ignored).
// Read afresh by every dbt Cloud operation; nothing is cached.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/dbt/cloud_error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::dbt {

// Checked credentials: the account id is ASCII digits, the host ASCII
// letters, digits, dots and hyphens (so no scheme, port, path or blank),
// and none of the three is empty.
struct DbtCloudCredentials {
  std::string account_id;
  std::string account_host;
  std::string token;
};

// Reads and checks the file at `path`. The checks run in this order and
// the first failure is the one returned: the read, the YAML, "account-id"
// present, numeric, "account-host" present, a plain host name,
// "token-value" present. A key whose value is null or empty counts as
// missing. No error text holds the token.
Expected<DbtCloudCredentials, DbtCloudError> read_token(const std::filesystem::path& path);

// The same checks over a file's text.
Expected<DbtCloudCredentials, DbtCloudError> parse_credentials(std::string text);

}  // namespace tarv::dbt
