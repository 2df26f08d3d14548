/*
 * Builds one shared semaphore for each connection name that has a concurrency limit, then gives
 * every asset on that connection a pointer to the same semaphore. It works in three passes: read
 * each asset's compiled YAML, create the semaphores, and map assets to them.
 */
#include "runtime/evaluate/connection_semaphores.hpp"

#include <cstdint>
#include <optional>

#include "runtime/compile/compiled.hpp"
#include "runtime/warehouse/limit.hpp"

namespace tarv::evaluate {

std::map<std::string, std::shared_ptr<async::Semaphore>> connection_semaphores(
    const std::vector<std::pair<std::string, std::string>>& assets) {
  std::map<std::string, std::optional<std::uint32_t>> limits;  // by connection name
  std::vector<std::pair<std::string, std::string>> connection_of;  // (asset, connection name)
  for (const auto& [asset, yaml] : assets) {
    auto compiled = compile::read_compiled_asset(yaml);
    if (!compiled || !compiled->connection) continue;
    const std::string& name = compiled->connection->name();
    connection_of.emplace_back(asset, name);
    auto& limit = limits[name];
    // operator[] creates an empty entry the first time a name is seen. The limit is only asked for
    // again while none has been found, so the first non-empty limit stays.
    if (!limit) limit = warehouse::concurrency_limit(*compiled->connection);
  }
  std::map<std::string, std::shared_ptr<async::Semaphore>> by_connection;
  for (const auto& [name, limit] : limits) {
    // A limit of 0 would hold every evaluation back for ever: it counts as 1.
    if (limit) by_connection.emplace(name, async::Semaphore::create(*limit == 0 ? 1 : *limit));
  }
  std::map<std::string, std::shared_ptr<async::Semaphore>> by_asset;
  for (const auto& [asset, name] : connection_of) {
    // An asset whose connection never yielded a limit finds no semaphore here and gets no entry.
    if (auto it = by_connection.find(name); it != by_connection.end()) by_asset.emplace(asset, it->second);
  }
  return by_asset;
}

}  // namespace tarv::evaluate
