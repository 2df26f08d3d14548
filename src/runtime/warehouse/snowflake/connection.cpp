/*
 * Sends SQL to Snowflake's statements endpoint and reads the answer. For each statement,
 * execute_statement checks that the account can only name a host under kAccountDomain. It then
 * reads the PEM key and signs an RS256 token whose issuer carries the public key's SHA-256
 * fingerprint. Next it posts the statement with database, schema, warehouse and role, and parses
 * code, message and data. execute_sql and query_scalar differ only in what they take from that
 * answer. freshness_sql only builds query text and sends nothing.
 */
#include "runtime/warehouse/snowflake/connection.hpp"

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/platform/crypto/encoding.hpp"
#include "runtime/platform/crypto/rsa.hpp"
#include "runtime/platform/sql/quote.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/util/outside_text.hpp"
#include "runtime/util/read_file.hpp"
#include "runtime/util/unicode.hpp"

namespace tarv::warehouse::snowflake {

namespace http = platform::http;
namespace crypto = platform::crypto;
using platform::sql::Dialect;

namespace {

// Sent as "timeout" in every request body, in seconds.
constexpr std::uint32_t kStatementTimeoutSeconds = 60;
// exp is iat plus this, so a token lasts one minute; every statement signs a new one anyway.
constexpr std::uint64_t kTokenLifetimeSeconds = 60;
constexpr std::string_view kSuccessCode = "090001";
// The outer single quotes make it a SQL string literal spliced into the freshness queries; the
// double-quoted T and Z come out as literal letters, and FF3 gives milliseconds.
constexpr std::string_view kTimestampFormat = R"('YYYY-MM-DD"T"HH24:MI:SS.FF3"Z"')";

// Only these may appear inside a label, so no '/', ':', '@' or space can add a path, port or user
// to the URL built from the account.
bool host_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The signed token of one request, or the Auth error of the step that failed.
Expected<std::string, ConnectionError> signed_token(const SnowflakeConfig& config) {
  // Read again on every call, bounded by kMaxCredentialsFileBytes; any failure here becomes an
  // Auth error with the step named.
  auto pem = read_regular_file_utf8_at(config.private_key_path, kMaxCredentialsFileBytes);
  if (!pem) return fail(ConnectionError::auth("cannot read private key file: " + pem.error().display()));
  auto key = crypto::RsaPrivateKey::from_pem(*pem, crypto::PemForms::Pkcs8);
  if (!key) return fail(ConnectionError::auth("cannot parse PKCS#8 private key: " + key.error().display()));
  auto der = key->public_key_der();
  if (!der) return fail(ConnectionError::auth("cannot encode public key: " + der.error().display()));
  // The fingerprint is base64 of the SHA-256 of the DER public key; jwt_claims puts it in the
  // issuer claim.
  std::string fingerprint = crypto::base64_encode(crypto::sha256(*der));
  std::uint64_t now = platform::time::epoch_seconds(platform::time::now()).value_or(0);
  std::string claims = jwt_claims(config, fingerprint, now).dump();
  auto token = crypto::jwt_rs256(*key, claims);
  if (!token) return fail(ConnectionError::auth("JWT encoding failed: " + token.error().display()));
  return std::move(token).value();
}

}  // namespace

std::string normalized_account(std::string_view account) {
  // For example "org.acct" becomes "ORG-ACCT".
  std::string upper = util::to_upper(account);
  for (char& c : upper) {
    if (c == '.') c = '-';
  }
  return upper;
}

bool valid_account(std::string_view account) {
  if (account.empty()) return false;
  // Counts the characters of the current label; a dot is legal only after a non-empty label.
  std::size_t label = 0;
  for (char c : account) {
    if (c == '.') {
      // Rejects a leading dot and two dots in a row, e.g. ".a" and "a..b".
      if (label == 0) return false;
      label = 0;
    } else if (host_label_char(c)) {
      ++label;
    } else {
      return false;
    }
  }
  // Rejects a trailing dot: "a." ends with an empty label.
  return label > 0;
}

nlohmann::ordered_json jwt_claims(const SnowflakeConfig& config, const std::string& fingerprint,
                                  std::uint64_t now_seconds) {
  std::string account = normalized_account(config.account);
  std::string user = util::to_upper(config.user);
  nlohmann::ordered_json claims;
  // With account "org.acct" and user "me", sub is "ORG-ACCT.ME" and iss is "ORG-ACCT.ME.SHA256:"
  // followed by the fingerprint.
  claims["iss"] = account + "." + user + ".SHA256:" + fingerprint;
  claims["sub"] = account + "." + user;
  claims["iat"] = now_seconds;
  claims["exp"] = now_seconds + kTokenLifetimeSeconds;
  return claims;
}

nlohmann::ordered_json statement_request(const SnowflakeConfig& config, const std::string& sql) {
  nlohmann::ordered_json body;
  body["statement"] = sql;
  body["timeout"] = kStatementTimeoutSeconds;
  body["database"] = config.database;
  body["schema"] = config.schema;
  body["warehouse"] = config.warehouse;
  // Without a role the key is left out entirely, not sent as null.
  if (config.role) body["role"] = *config.role;
  return body;
}

Expected<StatementResponse, http::HttpError> parse_statement_response(const http::Response& response) {
  // A body that is not JSON fails here with the client's own decode error.
  nlohmann::json doc = TARV_TRY(response.json());
  if (!doc.is_object()) return fail(http::decode_error("expected a JSON object"));
  StatementResponse out;
  // Absent or null leaves the field unset; any other non-string fails the whole parse, naming the
  // key.
  auto text = [&](const char* key, std::optional<std::string>& field) -> Expected<void, http::HttpError> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(http::decode_error(std::string("`") + key + "` is not a string"));
    field = it->get<std::string>();
    return {};
  };
  TARV_TRY(text("code", out.code));
  TARV_TRY(text("message", out.message));
  if (auto it = doc.find("data"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return fail(http::decode_error("`data` is not a list of rows"));
    std::vector<std::vector<nlohmann::json>> rows;
    // Cells are kept as JSON values of any type; a single row that is not a list fails the whole
    // answer.
    rows.reserve(it->size());
    for (const auto& row : *it) {
      if (!row.is_array()) return fail(http::decode_error("`data` holds a row that is not a list"));
      rows.emplace_back(row.begin(), row.end());
    }
    out.data = std::move(rows);
  }
  return out;
}

async::Task<Expected<StatementResponse, ConnectionError>> SnowflakeConnection::execute_statement(
    std::string sql) const {
  // The account becomes part of the host name the token is sent to: refuse
  // anything that could name another host.
  if (!valid_account(config_.account)) {
    co_return fail(ConnectionError::auth("invalid Snowflake account identifier '" + config_.account +
                                         "': only letters, digits, '-', '_' and '.' are allowed"));
  }
  // Signing happens before any network use, so a bad key file fails without a request being sent.
  auto token = signed_token(config_);
  if (!token) co_return fail(std::move(token).error());
  // The account goes into the host as written, not in its normalized form; only valid_account
  // above limits it.
  std::string url = "https://" + config_.account + "." + std::string(kAccountDomain) + "/api/v2/statements";
  http::Request request = http::Request::post(std::move(url));
  request.header("Authorization", "Bearer " + *token)
      .json(statement_request(config_, sql))
      .header("Accept", "application/json")
      .header("X-Snowflake-Authorization-Token-Type", "KEYPAIR_JWT");
  auto response = co_await client_.send(std::move(request));
  // A transport failure, as opposed to an error status, becomes an Http error.
  if (!response) co_return fail(ConnectionError::http(response.error().display()));
  // What the answer says is quoted as data, without the token should it echo it.
  if (!response->success()) {
    co_return fail(ConnectionError::query("Snowflake API returned " + response->status_line() + ": " +
                                          util::quote_answer(response->body, {*token})));
  }
  // Parse errors are quoted the same way, with the token removed.
  auto parsed = parse_statement_response(*response);
  if (!parsed) {
    co_return fail(ConnectionError::query("failed to parse Snowflake response: " +
                                          util::quote_answer(parsed.error().display(), {*token})));
  }
  // The message is quoted and has the token removed before any caller sees it; execute_sql places
  // it in its error text.
  if (parsed->message) parsed->message = util::quote_answer(*parsed->message, {*token});
  co_return std::move(parsed).value();
}

async::Task<Expected<void, ConnectionError>> SnowflakeConnection::execute_sql(std::string sql) const {
  auto answer = co_await execute_statement(std::move(sql));
  if (!answer) co_return fail(std::move(answer).error());
  // An answer without a code counts as success; only a code present and different from
  // kSuccessCode fails.
  if (answer->code && *answer->code != kSuccessCode) {
    co_return fail(ConnectionError::query("Snowflake error " + util::quote_answer(*answer->code) + ": " + answer->message.value_or("")));
  }
  co_return Expected<void, ConnectionError>{};
}

async::Task<Expected<nlohmann::json, ConnectionError>> SnowflakeConnection::query_scalar(std::string sql) const {
  auto answer = co_await execute_statement(std::move(sql));
  if (!answer) co_return fail(std::move(answer).error());
  // Missing data, zero rows or an empty first row all give this error.
  if (!answer->data || answer->data->empty() || answer->data->front().empty()) {
    co_return fail(ConnectionError::query("query returned no rows"));
  }
  // Yields the first cell of the first row with whatever JSON type it has; further rows and cells
  // are ignored.
  co_return answer->data->front().front();
}

Expected<std::string, ConnectionError> SnowflakeConnection::freshness_sql(
    const std::string& table, const std::optional<std::string>& column) const {
  std::string format(kTimestampFormat);
  if (column) {
    // The instant as UTC text, whatever the session's TIMEZONE: the epoch
    // of a TIMESTAMP_LTZ or _TZ is that of its instant, that of a
    // TIMESTAMP_NTZ reads its wall-clock time as UTC (as DuckDB's
    // TIMESTAMP is read), and TO_TIMESTAMP_NTZ of an epoch is its UTC
    // wall-clock time. (CONVERT_TIMEZONE would read an NTZ value in the
    // session's zone.)
    return "SELECT TO_CHAR(TO_TIMESTAMP_NTZ(DATE_PART(EPOCH_MILLISECOND, MAX(" +
           platform::sql::quoted_name(Dialect::Snowflake, *column) + ")), 3), " + format + ") FROM " +
           platform::sql::quoted_name(Dialect::Snowflake, table);
  }
  // With no column, the table's LAST_ALTERED is looked up in the configured database's
  // INFORMATION_SCHEMA instead of scanning the table.
  std::string schema = config_.schema;
  std::string name = table;
  // Splits at the first dot: "s.t" gives schema "s" and name "t", and "a.b.c" gives schema "a" and
  // name "b.c"; with no dot, the configured schema is used.
  if (auto dot = table.find('.'); dot != std::string::npos) {
    schema = table.substr(0, dot);
    name = table.substr(dot + 1);
  }
  // LAST_ALTERED is a TIMESTAMP_LTZ: an instant, which CONVERT_TIMEZONE
  // writes in UTC whatever the session's zone.
  return "SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', LAST_ALTERED), " + format + ") FROM " +
         platform::sql::quoted_name(Dialect::Snowflake, config_.database) +
         ".INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = " + platform::sql::quoted_text(Dialect::Snowflake, schema) +
         " AND TABLE_NAME = " + platform::sql::quoted_text(Dialect::Snowflake, name);
}

async::Task<Expected<void, ConnectionError>> SnowflakeConnection::load_jsonl(std::string, std::string,
                                                                             std::filesystem::path,
                                                                             std::vector<Column>) const {
  co_return fail(ConnectionError::query("Snowflake load_jsonl is not yet supported"));
}

}  // namespace tarv::warehouse::snowflake
