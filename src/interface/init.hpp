// Laying out a new workspace: the resources directory, the state
// directory with its starter configuration, log database and watermark
// directory, and starter Connection and Origin resources for dbt projects.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log/error.hpp"
#include "runtime/platform/json/decode.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::interface::init {

struct InitError {
  enum class Code { Io, Log, DbtProjectNotFound, DbtProjectParse, DbtProjectName };
  Code code = Code::Io;
  IoError io;
  std::optional<log::LogError> log;
  // DbtProjectNotFound: the project directory; DbtProjectParse: the
  // reader's message; DbtProjectName: the whole message.
  std::string text;

  InitError() = default;
  InitError(IoError e) : code(Code::Io), io(std::move(e)) {}
  InitError(log::LogError e) : code(Code::Log), log(std::move(e)) {}
  InitError(Code c, std::string t) : code(c), text(std::move(t)) {}

  std::string display() const;
};

// One dbt project to register: {"projectDir", "profile", "target"}.
struct DbtProjectEntry {
  std::string project_dir;
  std::string profile;
  std::optional<std::string> target;
};
platform::json::Result<void> decode(const platform::json::Node& node, DbtProjectEntry& out);

// Creates base_dir/resources, the state directory, its "config.yaml" (when
// missing), the log database and "watermarks"; stale watermark files are
// deleted only when the log database is new.
Expected<void, InitError> init_workspace(const std::filesystem::path& base_dir,
                                         const std::filesystem::path& state_dir);

struct InitDbtFiles {
  std::optional<std::filesystem::path> connection_path;
  std::optional<std::filesystem::path> origin_path;
};

// Writes resources/connection.yaml (one Connection per distinct profile
// and target, unless the file exists) and resources/origin.yaml (one
// Origin per entry). Does nothing once origin.yaml exists.
Expected<InitDbtFiles, InitError> write_init_dbt_files(const std::filesystem::path& base_dir,
                                                       const std::vector<DbtProjectEntry>& entries);

}  // namespace tarv::interface::init
