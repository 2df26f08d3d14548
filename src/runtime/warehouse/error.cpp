/*
 * Turns a ConnectionError into the text shown to users: each code puts a fixed prefix before the
 * detail, and the two field codes quote the detail as a key name.
 */
#include "runtime/warehouse/error.hpp"

namespace tarv::warehouse {

std::string ConnectionError::display() const {
  switch (code) {
    case Code::Unsupported:
      return "unsupported adapter type: " + detail;
    case Code::MissingField:
      return "missing required field '" + detail + "' in profile output";
    case Code::InvalidField:
      return "invalid value for field '" + detail + "' in profile output";
    case Code::Auth:
      return "authentication failed: " + detail;
    case Code::Query:
      return "query failed: " + detail;
    case Code::Http:
      return "http error: " + detail;
  }
  // Reached only for a value outside the six enumerators, such as one cast from an integer; the
  // bare detail is then given.
  return detail;
}

}  // namespace tarv::warehouse
