// Sorting a compile's resources by kind: Connections, Conditions and Syncs
// into maps by name, Assets into a list in order of first appearance, with
// a later Asset of the same name merged into the earlier one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/compile/resolve.hpp"
#include "runtime/kind/kind.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

// The (kind text, name) pairs registered so far in one compile.
class RegisteredNames {
 public:
  // True when the pair was not there before.
  bool insert(std::string_view kind, const std::string& name);

 private:
  struct Hash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const;
  };
  std::unordered_set<std::pair<std::string, std::string>, Hash> names_;
};

// Registers one pair: nothing, or CompileError::Duplicate with that kind
// and name when the pair was registered before.
Expected<void, CompileError> categorize(RegisteredNames& registered, std::string_view kind,
                                        const std::string& name);

struct CategorizedResources {
  // (name, spec) in order of each name's first appearance.
  std::vector<std::pair<std::string, kind::AssetSpec>> assets;
  std::unordered_map<std::string, std::size_t> asset_index;
  ConditionsMap conditions;
  SyncMap syncs;
  kind::connection::ConnectionMap connections;
};

// Takes the resources in list order. A second Connection, Conditions or
// Sync of one name, or a third Asset, is CompileError::Duplicate; a
// second Asset is merged into the first (its drift handlers go between
// the first's beforeOrigin and afterOrigin handlers; its other fields are
// dropped). Origins are skipped.
Expected<CategorizedResources, CompileError> categorize_resources(std::vector<kind::TarvKind> resources);

}  // namespace tarv::compile
