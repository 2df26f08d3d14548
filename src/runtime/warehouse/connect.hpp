// Connecting: a resolved connection becomes a live warehouse client.
#pragma once

#include <memory>

#include "runtime/util/expected.hpp"
#include "runtime/warehouse/connection.hpp"

namespace tarv::kind::connection { struct ResolvedConnection; }

namespace tarv::warehouse {

// A live client for `connection`. Opens nothing and starts nothing: the
// first operation does.
Expected<std::unique_ptr<Connection>, ConnectionError> connect(const kind::connection::ResolvedConnection& connection);

}  // namespace tarv::warehouse
