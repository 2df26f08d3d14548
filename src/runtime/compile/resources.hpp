// Reading every resource file under a resources directory.
#pragma once

#include <filesystem>
#include <set>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/kind/kind.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

// The resources of every ".yaml" or ".yml" file under `dir`: a depth-first
// walk (symbolic links followed, every real directory read once) taking the
// entries of each directory in byte order of their names, each file's
// documents in file order. The first failure ends the load.
Expected<std::vector<kind::TarvKind>, CompileError> load_resources(const std::filesystem::path& dir);

// The resources of load_resources, each with the file it was read from.
struct LoadedResources {
  std::vector<kind::TarvKind> resources;
  std::vector<std::filesystem::path> files;  // one per resource, in the same order
};
Expected<LoadedResources, CompileError> load_resources_with_files(const std::filesystem::path& dir);

// The walk behind load_resources: appends to `resources` and records the
// canonical paths of the directories read in `visited`.
Expected<void, CompileError> load_resources_recursive(const std::filesystem::path& dir,
                                                      std::vector<kind::TarvKind>& resources,
                                                      std::set<std::filesystem::path>& visited);

// True when the file name's extension (the text after its last dot, none
// when the only dot is the first character) is "yaml" or "yml".
bool is_resource_file_name(const std::string& file_name);

}  // namespace tarv::compile
