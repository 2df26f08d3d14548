#include "runtime/storage/error.hpp"

namespace tarv::storage {

std::string StorageError::display() const {
  switch (code) {
    case Code::Io:
    case Code::Unreadable: return "I/O error: " + io.display();
    case Code::Serde: return "failed to serialize/deserialize: " + message;
    case Code::InvalidFilename: return "invalid filename: " + message;
  }
  return message;
}

}  // namespace tarv::storage
