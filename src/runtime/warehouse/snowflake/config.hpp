// Settings of one Snowflake client, filled when connecting.
#pragma once

#include <optional>
#include <string>

namespace tarv::warehouse::snowflake {

struct SnowflakeConfig {
  std::string account;
  std::string user;
  std::string database;
  std::string schema;
  std::string warehouse;
  std::optional<std::string> role;
  // PEM private key used for key-pair authentication.
  std::string private_key_path;

  bool operator==(const SnowflakeConfig&) const = default;
};

}  // namespace tarv::warehouse::snowflake
