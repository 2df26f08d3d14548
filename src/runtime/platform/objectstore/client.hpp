// A client of one object-store bucket (S3 or GCS): the few requests the
// remote state stores need, each with a distinct outcome for "not found"
// and "already exists". Implementations are safe for concurrent use.
//
// Every operation performs its requests on the calling thread and blocks
// it until they are done.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/util/expected.hpp"

namespace tarv::platform::objectstore {

struct ObjectError {
  enum class Code {
    NotFound,  // no object under the key
    Exists,    // a create-only put met an object under the key
    Changed,   // a conditional delete met another version of the object
    TooLarge,  // the object is larger than an answer may be
    Other,
  };
  Code code = Code::Other;
  std::string message;
  std::string display() const { return message; }
};

template <class T>
using ObjectResult = Expected<T, ObjectError>;

struct Object {
  std::string body;
  std::string version;  // the S3 ETag or the GCS generation
};

class Client {
 public:
  virtual ~Client() = default;
  // Puts `body` only when no object is under `key`: true when created,
  // false when one was there already.
  virtual ObjectResult<bool> create(const std::string& key, const std::string& body) const = 0;
  // Puts `body`, replacing what is under `key`.
  virtual ObjectResult<void> put(const std::string& key, const std::string& body) const = 0;
  // The whole object; NotFound when there is none.
  virtual ObjectResult<Object> get(const std::string& key) const = 0;
  // Whether an object is under `key` (a metadata lookup).
  virtual ObjectResult<bool> exists(const std::string& key) const = 0;
  // Deletes the object; with a version, only that version (Changed when
  // another one is there). NotFound when there is none.
  virtual ObjectResult<void> remove(const std::string& key, const std::optional<std::string>& version) const = 0;
  // The keys of the objects directly under `prefix` (which ends with
  // "/"), in the store's order; keys further down are not listed.
  virtual ObjectResult<std::vector<std::string>> list(const std::string& prefix) const = 0;
};

}  // namespace tarv::platform::objectstore
