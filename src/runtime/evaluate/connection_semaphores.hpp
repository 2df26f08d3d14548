// One semaphore per connection that limits its concurrency, shared by
// every asset naming that connection, so that work on one connection
// (evaluations, and under the server syncs too) never exceeds its limit.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/async/semaphore.hpp"

namespace tarv::evaluate {

// From (asset name, compiled YAML) pairs, taken in order: each asset's
// connection is known by its name and the first limit found for a name
// stays (warehouse::concurrency_limit). Returns, for every asset
// whose connection has a limit, that connection's semaphore with as many
// permits. An asset whose YAML does not read, or without a connection,
// or whose connection has no limit, has no entry. Nothing is logged.
// May block briefly (a dbt connection's profile is opened to learn its
// limit).
std::map<std::string, std::shared_ptr<async::Semaphore>> connection_semaphores(
    const std::vector<std::pair<std::string, std::string>>& assets);

}  // namespace tarv::evaluate
