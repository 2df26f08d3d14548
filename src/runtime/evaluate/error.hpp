// The error of every evaluation operation. Variants that wrap another
// area's error display it behind their prefix.
#pragma once

#include <string>

#include "runtime/log/error.hpp"
#include "runtime/warehouse/error.hpp"

namespace tarv::evaluate {

struct EvaluateError {
  enum class Code {
    Connection,          // "connection error: {}"
    UnexpectedResult,    // "unexpected query result: {}"
    Command,             // "command error: {}"
    ConnectionRequired,  // "condition '{}' requires a DB connection, but none is configured"
    Log,                 // "log error: {}"
    Compile,             // "compile error: {}"
    ParseCompiledAsset,  // "failed to parse compiled asset: {}"
    NotSelectOnly,       // "SQL query must be a single SELECT statement (read-only direct access): {}"
    Cache,               // "cache error: {}"
    Serialization,       // "serialization error: {}"
  };
  Code code = Code::Serialization;
  warehouse::ConnectionError connection;  // Connection
  log::LogError log;                             // Log
  // Every other variant: its text (a condition name, a message, the SQL
  // text, or the display text of a compile or storage error).
  std::string text;
  // The condition whose evaluation failed, set by the condition loop; and
  // the asset, set by a caller that evaluates many. Once the asset is set
  // the text ends with " (asset '{asset}', condition '{condition}')",
  // leaving out the condition when there is none or the text names it.
  std::string condition;
  std::string asset;

  // The same error, naming the asset it arose in.
  EvaluateError in_asset(std::string name) && {
    asset = std::move(name);
    return std::move(*this);
  }

  static EvaluateError from_connection(warehouse::ConnectionError e) {
    EvaluateError r;
    r.code = Code::Connection;
    r.connection = std::move(e);
    return r;
  }
  static EvaluateError from_log(log::LogError e) {
    EvaluateError r;
    r.code = Code::Log;
    r.log = std::move(e);
    return r;
  }
  static EvaluateError with_text(Code code, std::string text) {
    EvaluateError r;
    r.code = code;
    r.text = std::move(text);
    return r;
  }
  static EvaluateError unexpected_result(std::string t) { return with_text(Code::UnexpectedResult, std::move(t)); }
  static EvaluateError command(std::string t) { return with_text(Code::Command, std::move(t)); }
  static EvaluateError connection_required(std::string condition) {
    return with_text(Code::ConnectionRequired, std::move(condition));
  }
  // The compile error's display text.
  static EvaluateError compile(std::string t) { return with_text(Code::Compile, std::move(t)); }
  static EvaluateError parse_compiled_asset(std::string t) { return with_text(Code::ParseCompiledAsset, std::move(t)); }
  static EvaluateError not_select_only(std::string t) { return with_text(Code::NotSelectOnly, std::move(t)); }
  // The storage error's display text.
  static EvaluateError cache(std::string t) { return with_text(Code::Cache, std::move(t)); }
  static EvaluateError serialization(std::string t) { return with_text(Code::Serialization, std::move(t)); }

  std::string display() const;
};

}  // namespace tarv::evaluate
