/*
 * Turns a DbtCloudError into the one line that callers see. Each code puts its own fixed frame
 * around the stored text, and RunningJobs shows the text alone.
 */
#include "runtime/dbt/cloud_error.hpp"

namespace tarv::dbt {

std::string DbtCloudError::display() const {
  switch (code) {
    case Code::ReadCredentials: return "failed to read credentials file: " + text;
    case Code::ParseCredentials: return "failed to parse credentials file: " + text;
    case Code::MissingField: return "missing required field '" + text + "' in credentials file";
    case Code::InvalidAccountId: return "account-id must be numeric, got: " + text;
    case Code::InvalidAccountHost:
      return "account-host must be a plain hostname (letters, digits, dots, hyphens), got: " + text;
    case Code::Request: return "API request failed: " + text;
    case Code::UnexpectedResponse: return "unexpected API response: " + text;
    case Code::RunningJobs: return text;
  }
  // Reached only when code holds a value that is none of the enumerators, since every case
  // returns; the text is then shown bare.
  return text;
}

}  // namespace tarv::dbt
