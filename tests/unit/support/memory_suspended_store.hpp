// Test helper: a suspension store in memory whose operations can be made
// to fail, and that counts the `exists` questions it was asked.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/storage/stores.hpp"

namespace tarv::test {

class MemorySuspendedStore : public storage::SuspendedStore {
 public:
  std::map<std::string, serve::SuspendedInfo> records;
  bool fail_exists = false;
  bool fail_write = false;
  bool fail_remove = false;
  bool fail_read = false;
  mutable int exists_calls = 0;
  // The next create stores its record but its answer is lost: an error
  // (a time-out), or "something is there" (the request sent again, its
  // first copy stored).
  enum class LostAnswer { None, Error, Resent };
  LostAnswer lose_next_create = LostAnswer::None;
  // Called as every create begins (a slow store moves a test's clock).
  std::function<void()> on_create;

  std::string debug_text() const override { return "MemorySuspendedStore"; }

  storage::Result<void> write(const serve::SuspendedInfo& info) override {
    if (fail_write) return fail(refused());
    records.insert_or_assign(info.asset_name, info);
    return {};
  }
  storage::Result<std::optional<serve::SuspendedInfo>> read(const std::string& asset) const override {
    if (fail_read) return fail(refused());
    auto it = records.find(asset);
    if (it == records.end()) return std::optional<serve::SuspendedInfo>();
    return std::optional<serve::SuspendedInfo>(it->second);
  }
  storage::Result<void> remove(const std::string& asset) override {
    if (fail_remove) return fail(refused());
    records.erase(asset);
    return {};
  }
  storage::Result<bool> create(const serve::SuspendedInfo& info) override {
    if (on_create) on_create();
    if (fail_write) return fail(refused());
    const bool created = records.emplace(info.asset_name, info).second;
    if (created && lose_next_create != LostAnswer::None) {
      const bool as_error = std::exchange(lose_next_create, LostAnswer::None) == LostAnswer::Error;
      if (as_error) return fail(refused());
      return false;
    }
    return created;
  }
  storage::Result<bool> remove_if_unchanged(const std::string& asset, const serve::SuspendedInfo& seen) override {
    if (fail_remove) return fail(refused());
    auto it = records.find(asset);
    if (it == records.end()) return true;
    if (it->second != seen) return false;
    records.erase(it);
    return true;
  }
  storage::Result<bool> exists(const std::string& asset) const override {
    ++exists_calls;
    if (fail_exists) return fail(refused());
    return records.count(asset) != 0;
  }

  storage::Result<std::vector<std::string>> names() const override {
    std::vector<std::string> out;
    for (const auto& [name, info] : records) out.push_back(name);
    return out;
  }

  // A record as an operator's halt writes it.
  void suspend(const std::string& asset) { records.insert_or_assign(asset, serve::SuspendedInfo{asset, "halted", "t", {}}); }

  static storage::StorageError refused() { return storage::StorageError::from_io(IoError::other("store refused")); }
};

}  // namespace tarv::test
