// A broken internal invariant. It is never an error the user caused: the
// module boundary turns it into its own internal-failure exception.
#pragma once

#include <stdexcept>
#include <string>

namespace tarv {

class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace tarv
