/*
 * Turns the text of a dbt Cloud credentials file into checked credentials. read_token reads the
 * file with a size cap and hands the text to parse_credentials. That function loads the text as
 * YAML, lets read_raw pull the three keys as optional text, and then checks them in a fixed order:
 * account id, host, token. Only the account id and host are checked for content, since both are
 * later joined into request URLs.
 */
#include "runtime/dbt/cloud_credentials.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "runtime/platform/yaml/read.hpp"
#include "runtime/platform/yaml/stream.hpp"
#include "runtime/util/read_file.hpp"

namespace tarv::dbt {

namespace yaml = platform::yaml;

namespace {

struct RawCredentials {
  std::optional<std::string> account_id;
  std::optional<std::string> token_value;
  std::optional<std::string> account_host;
};

Expected<RawCredentials, yaml::ReadError> read_raw(const yaml::Node& doc) {
  constexpr std::string_view kRecord = "struct RawCredentials";
  if (!doc.is_mapping()) return fail(yaml::invalid_type(doc, kRecord));
  RawCredentials raw;
  TARV_TRY(yaml::Fields(doc, kRecord, yaml::Scalars::AsText)
               .optional("account-id", raw.account_id)
               .optional("token-value", raw.token_value)
               .optional("account-host", raw.account_host)
               .read());
  return raw;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_host_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

// An empty value counts as missing, so "account-id: ''" reports MissingField rather than
// InvalidAccountId.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

DbtCloudError error(DbtCloudError::Code code, std::string text) { return DbtCloudError{code, std::move(text)}; }

}  // namespace

Expected<DbtCloudCredentials, DbtCloudError> parse_credentials(std::string text) {
  using Code = DbtCloudError::Code;
  // The reader's messages would quote the file, the token among it.
  auto doc = yaml::load_single(std::move(text));
  if (!doc) return fail(error(Code::ParseCredentials, doc.error().display_unquoted()));
  auto raw = read_raw(*doc);
  if (!raw) return fail(error(Code::ParseCredentials, raw.error().display_unquoted()));

  // The checks stop at the first failure, so a file with none of the keys reports account-id; an
  // invalid id or host is carried as the error text.
  if (!present(raw->account_id)) return fail(error(Code::MissingField, "account-id"));
  if (!std::all_of(raw->account_id->begin(), raw->account_id->end(), is_digit))
    return fail(error(Code::InvalidAccountId, *raw->account_id));
  if (!present(raw->account_host)) return fail(error(Code::MissingField, "account-host"));
  // Letters, digits, dots and hyphens only, so no '/', ':' or '@' can reach the URL built from the
  // host.
  if (!std::all_of(raw->account_host->begin(), raw->account_host->end(), is_host_char))
    return fail(error(Code::InvalidAccountHost, *raw->account_host));
  if (!present(raw->token_value)) return fail(error(Code::MissingField, "token-value"));
  return DbtCloudCredentials{std::move(*raw->account_id), std::move(*raw->account_host),
                             std::move(*raw->token_value)};
}

Expected<DbtCloudCredentials, DbtCloudError> read_token(const std::filesystem::path& path) {
  auto text = read_regular_file_utf8_at(path, kMaxCredentialsFileBytes);
  if (!text) return fail(error(DbtCloudError::Code::ReadCredentials, text.error().display()));
  return parse_credentials(std::move(text).value());
}

}  // namespace tarv::dbt
