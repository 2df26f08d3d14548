// The error of the warehouse clients and of connecting to them.
#pragma once

#include <string>
#include <utility>

namespace tarv::warehouse {

struct ConnectionError {
  enum class Code {
    Unsupported,   // "unsupported adapter type: {}"
    MissingField,  // "missing required field '{}' in profile output"
    InvalidField,  // "invalid value for field '{}' in profile output"
    Auth,          // "authentication failed: {}"
    Query,         // "query failed: {}"
    Http,          // "http error: {}" (the HTTP client error's own text)
  };
  Code code = Code::Query;
  // The carried text: an adapter type, a key name, a message, or the
  // display text of the HTTP client's error.
  std::string detail;

  std::string display() const;

  static ConnectionError unsupported(std::string text) { return {Code::Unsupported, std::move(text)}; }
  static ConnectionError missing_field(std::string key) { return {Code::MissingField, std::move(key)}; }
  static ConnectionError invalid_field(std::string key) { return {Code::InvalidField, std::move(key)}; }
  static ConnectionError auth(std::string text) { return {Code::Auth, std::move(text)}; }
  static ConnectionError query(std::string text) { return {Code::Query, std::move(text)}; }
  static ConnectionError http(std::string client_error) { return {Code::Http, std::move(client_error)}; }

  bool operator==(const ConnectionError&) const = default;
};

}  // namespace tarv::warehouse
