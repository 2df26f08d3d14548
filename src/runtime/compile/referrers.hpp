// Where each Asset document of a compile was written, so that a reference
// naming nothing can say which asset holds it and in which file.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/kind/kind.hpp"

namespace tarv::compile {

class Referrers {
 public:
  // The Asset documents of `resources`, the whole list of one compile:
  // the first `files.size()` were read from those files, those up to
  // `origin_end` were generated from dbt Origins, the rest from the export
  // section of "tarv.yaml".
  Referrers(const std::vector<kind::TarvKind>& resources, const std::vector<std::filesystem::path>& files,
            std::size_t origin_end);

  // The error of asset `asset`, naming it and the files of its documents
  // that hold the missing reference (all of its documents when none does).
  // Errors other than an unresolved reference come back as they were.
  CompileError name_in(CompileError error, const std::string& asset) const;

 private:
  struct Document {
    std::string asset;
    std::string place;  // " in {file}", or how it was generated
    std::vector<std::pair<std::string, std::string>> references;  // (kind text, name)
  };
  std::vector<Document> documents_;
};

}  // namespace tarv::compile
