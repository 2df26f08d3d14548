// Settings of one BigQuery client, filled when connecting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarv::warehouse::bigquery {

struct BigQueryConfig {
  // Service-account key file; present exactly for the "service-account"
  // method, absent for application-default credentials.
  std::optional<std::string> keyfile;
  // The project owning the default dataset.
  std::string project;
  // The project jobs run in; absent means `project`.
  std::optional<std::string> execution_project;
  // The default dataset.
  std::string dataset;
  // Query time-out sent with each query, in milliseconds; absent: none.
  std::optional<std::uint32_t> timeout_ms;

  bool operator==(const BigQueryConfig&) const = default;
};

}  // namespace tarv::warehouse::bigquery
