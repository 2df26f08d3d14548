#include "runtime/storage/error.hpp"

#include "runtime/util/outside_text.hpp"

namespace tarv::storage {

std::string StorageError::display() const {
  switch (code) {
    case Code::Io:
    case Code::Unreadable: return "I/O error: " + io.display();
    case Code::Serde: return "failed to serialize/deserialize: " + message;
    // The name as given (an asset's, or one passed to resume), shown as
    // every name in a message is.
    case Code::InvalidFilename: return "invalid filename: " + util::escape_text(message, util::TextEscape::Controls);
  }
  return message;
}

}  // namespace tarv::storage
