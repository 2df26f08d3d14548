// Test helper for the server's tasks: a temporary working directory whose
// "tarv.yaml" puts the state directory at "state" inside it, entered for
// the life of the object (tests of one binary run one at a time).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/log/store.hpp"
#include "support/files.hpp"

namespace tarv::test {

class ServeDir {
 public:
  ServeDir() : before_(std::filesystem::current_path()) {
    write_file(dir_ / "tarv.yaml", "tarvDir: " + (dir_ / "state").string() + "\n");
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::current_path(dir_.path());
  }
  ~ServeDir() { std::filesystem::current_path(before_); }
  ServeDir(const ServeDir&) = delete;
  ServeDir& operator=(const ServeDir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path state() const { return dir_ / "state"; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  // Every sync_logs row of the state directory's log database, oldest
  // first (`has_exit_code`: an exit code or an output path is set).
  struct Row {
    std::string execution_id, stage, sync_type, started_at, finished_at, date;
    bool has_exit_code = false;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> sync_rows() const {
    std::vector<Row> rows;
    if (!std::filesystem::exists(state() / "logs.db")) return rows;
    auto store = log::LogStore::open(state() / "logs.db", state() / "logs");
    if (!store) throw std::runtime_error(store.error().display());
    auto stmt = store->database().prepare(
        "SELECT execution_id, stage, sync_type, started_at, finished_at, date, exit_code IS NOT NULL, "
        "stdout_path IS NOT NULL OR stderr_path IS NOT NULL FROM sync_logs ORDER BY rowid");
    if (!stmt) throw std::runtime_error("prepare failed");
    while (stmt->step().value()) {
      Row r{stmt->column_bytes(0), stmt->column_bytes(1), stmt->column_bytes(2),
            stmt->column_bytes(3), stmt->column_bytes(4), stmt->column_bytes(5),
            stmt->column_int64(6) != 0 || stmt->column_int64(7) != 0};
      rows.push_back(std::move(r));
    }
    return rows;
  }

 private:
  TempDir dir_;
  std::filesystem::path before_;
};

}  // namespace tarv::test
