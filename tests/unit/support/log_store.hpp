// Test helper: a log store on "logs.db" and "logs" in a temporary directory.
#pragma once

#include <stdexcept>

#include "runtime/log/store.hpp"
#include "support/files.hpp"

namespace tarv::test {

inline log::LogStore open_log_store(const TempDir& dir) {
  auto s = log::LogStore::open(dir / "logs.db", dir / "logs");
  if (!s) throw std::runtime_error(s.error().display());
  return std::move(s).value();
}

}  // namespace tarv::test
