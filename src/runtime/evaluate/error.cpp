#include "runtime/evaluate/error.hpp"

namespace tarv::evaluate {

std::string EvaluateError::display() const {
  switch (code) {
    case Code::Connection:
      return "connection error: " + connection.display();
    case Code::UnexpectedResult:
      return "unexpected query result: " + text;
    case Code::Command:
      return "command error: " + text;
    case Code::ConnectionRequired:
      return "condition '" + text + "' requires a DB connection, but none is configured";
    case Code::Log:
      return "log error: " + log.display();
    case Code::Compile:
      return "compile error: " + text;
    case Code::ParseCompiledAsset:
      return "failed to parse compiled asset: " + text;
    case Code::NotSelectOnly:
      return "SQL query must be a single SELECT statement (read-only direct access): " + text;
    case Code::Cache:
      return "cache error: " + text;
    case Code::Serialization:
      return "serialization error: " + text;
  }
  return text;
}

}  // namespace tarv::evaluate
