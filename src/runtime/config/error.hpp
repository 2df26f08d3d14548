// The failure of loading the workspace configuration.
#pragma once

#include <string>

#include "runtime/platform/yaml/error.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::config {

struct ConfigError {
  enum class Code {
    Io,    // "io error: {}": "tarv.yaml" exists but cannot be read as text
    Yaml,  // "yaml parse error: {}": it does not read as a configuration
           // ("{file}: {key path}: {message} at line L column C")
  };
  Code code = Code::Io;
  IoError io;                        // Io
  platform::yaml::ReadError yaml;    // Yaml
  std::string file;                  // Yaml: the file read, when known

  static ConfigError from_io(IoError e) { return {Code::Io, std::move(e), {}, {}}; }
  static ConfigError from_yaml(platform::yaml::ReadError e) { return {Code::Yaml, {}, std::move(e), {}}; }

  std::string display() const;
};

}  // namespace tarv::config
