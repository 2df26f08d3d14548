// Cross-project links: where a source of one Origin reads the relation
// that a model of another Origin builds, the source's dependents are
// pointed at the model's Asset and the source's placeholder Asset goes.
// Two models (of any Origins) building one relation fail the compile.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/dbt/manifest.hpp"
#include "runtime/kind/kind.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::dbt {

// A model's relation (database, schema and identifier, lower-cased) and
// the Asset that builds it. Only the three relation parts compare.
struct Relation {
  std::string database;
  std::string schema;
  std::string identifier;  // the alias, else the model's name (with "_v{version}" for a version)
  std::string origin;
  std::string asset_name;  // the model's Asset: "{origin}.{model name}", "_v{version}" behind for a version

  bool operator==(const Relation& o) const {
    return database == o.database && schema == o.schema && identifier == o.identifier;
  }
};

// The relations of one Origin's models ("model" nodes with a database and
// a schema), sorted by model name (ties in node map order).
std::vector<Relation> build_model_relations(const std::string& origin, const DbtManifest& manifest);

// Links the sources of every Origin to the models of the others. The
// manifests are keyed by Origin name; Origins are taken in that order, so
// a conflict names the first relation met in Origin-name, then model-name
// order ("Relation {db}.{schema}.{id} is output by models in multiple
// Origins: {origins}", inside the origin-expansion error). Without any link
// the resources come back unchanged.
Expected<std::vector<kind::TarvKind>, compile::CompileError> link_sources_to_models(
    std::vector<kind::TarvKind> resources, const std::map<std::string, DbtManifest>& manifests);

}  // namespace tarv::dbt
