// The failure of every dbt Cloud operation. Only its display text reaches
// callers; none of its texts ever holds the API token.
#pragma once

#include <string>

namespace tarv::dbt {

struct DbtCloudError {
  enum class Code {
    ReadCredentials,     // "failed to read credentials file: {}" (path and I/O error joined by ": ")
    ParseCredentials,    // "failed to parse credentials file: {}"
    MissingField,        // "missing required field '{}' in credentials file"
    InvalidAccountId,    // "account-id must be numeric, got: {}"
    InvalidAccountHost,  // "account-host must be a plain hostname (letters, digits, dots, hyphens), got: {}"
    Request,             // "API request failed: {}"
    UnexpectedResponse,  // "unexpected API response: {}"
    RunningJobs,         // the refusal message itself
  };

  Code code = Code::Request;
  std::string text;

  std::string display() const;
  bool operator==(const DbtCloudError&) const = default;
};

}  // namespace tarv::dbt
