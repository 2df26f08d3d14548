// Times expanding one dbt Origin whose manifest holds 10,000 models, 2,000
// sources and 20,000 tests (about 50 MB of JSON, with the columns, config
// and code that real manifests carry), then compiling the result. dbt
// itself is replaced by a script that exits at once, leaving the manifest
// already in the project's "target" in place.
//
//   bench_dbt_expand_bench                generate into a temporary directory,
//                                         run `expand` and `compile`, clean up
//   bench_dbt_expand_bench generate DIR   only write DIR/{bin,project,resources}
//   bench_dbt_expand_bench expand DIR     read, convert and link the manifest
//                                         (no dbt process), each step timed
//   bench_dbt_expand_bench compile DIR    the whole compile into DIR/target,
//                                         the no-op dbt included
// Each mode prints its times and the process's peak resident memory.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "runtime/compile/compile.hpp"
#include "runtime/dbt/generate.hpp"
#include "runtime/dbt/manifest.hpp"
#include "runtime/dbt/mesh.hpp"
#include "runtime/util/read_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Model i reads source table_{i % kSources}. Tests come two per model, giving 20,000.
constexpr int kModels = 10000;
constexpr int kSources = 2000;

// Elapsed steady-clock time since start, in fractional milliseconds.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of the process so far, in milliseconds: on a loaded
// machine the wall times say little.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// On Linux ru_maxrss is reported in KiB, so dividing by 1024 gives mebibytes.
double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Creates any missing parent directories and truncates an existing file. Binary mode writes the
// text byte for byte.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Quotes without escaping, so callers pass only text that has no quotes or backslashes, or text
// already escaped, as relation_name is.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// Builds a JSON object of count column entries keyed by name. For example, columns("model_3", 2)
// gives {"model_3_col_0":{...},"model_3_col_1":{...}}. A comma goes only between entries, so a
// count of 0 gives {}.
std::string columns(const std::string& prefix, int count) {
  std::string out = "{";
  for (int c = 0; c < count; ++c) {
    std::string name = prefix + "_col_" + std::to_string(c);
    if (c) out += ",";
    out += q(name) + ":{\"name\":" + q(name) + ",\"description\":\"A column of the bench table\",\"meta\":{},"
           "\"data_type\":\"varchar\",\"constraints\":[],\"quote\":null,\"tags\":[]}";
  }
  return out + "}";
}

// Returns one "id":{...} member of the nodes object, shaped like a full model node.
std::string model(int i) {
  std::string name = "model_" + std::to_string(i);
  std::string id = "model.bench." + name;
  // Every model depends on its source. For example, model_21 depends on table_21, on model_20 (21
  // % 10 is not 0) and on the seed (21 % 7 is 0), while model_30 depends only on table_30.
  std::string depends = q("source.bench.raw.table_" + std::to_string(i % kSources));
  if (i % 10) depends += "," + q("model.bench.model_" + std::to_string(i - 1));
  if (i % 7 == 0) depends += ",\"seed.bench.countries\"";
  // The SQL text is not tied to depends_on. It refs model_{i-1} even when i is a multiple of 10,
  // and model_0 refs itself.
  std::string code = "select * from {{ ref('model_" + std::to_string(i ? i - 1 : 0) +
                     "') }} join {{ source('raw', 'table') }} using (id) where loaded_at > current_date - 7";
  // relation_name is built pre-escaped: each C++ \\\" becomes \" in the JSON, so the parsed value
  // reads "analytics"."core"."model_i" with its quotes.
  return q(id) + ":{\"database\":\"analytics\",\"schema\":\"core\",\"name\":" + q(name) +
         ",\"resource_type\":\"model\",\"package_name\":\"bench\",\"path\":" + q("marts/" + name + ".sql") +
         ",\"original_file_path\":" + q("models/marts/" + name + ".sql") + ",\"unique_id\":" + q(id) +
         ",\"fqn\":[\"bench\",\"marts\"," + q(name) + "],\"alias\":" + q(name) +
         ",\"checksum\":{\"name\":\"sha256\",\"checksum\":\"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\"},"
         "\"config\":{\"enabled\":true,\"alias\":null,\"schema\":null,\"database\":null,\"tags\":[],\"meta\":{},"
         "\"materialized\":\"table\",\"incremental_strategy\":null,\"persist_docs\":{},\"quoting\":{},"
         "\"column_types\":{},\"full_refresh\":null,\"unique_key\":null,\"on_schema_change\":\"ignore\","
         "\"grants\":{},\"packages\":[],\"docs\":{\"show\":true,\"node_color\":null},\"contract\":{\"enforced\":false},"
         "\"post-hook\":[],\"pre-hook\":[]},\"tags\":[\"daily\",\"group_" + std::to_string(i % 20) +
         "\"],\"description\":\"A model of the generated bench project.\",\"columns\":" + columns(name, 5) +
         ",\"meta\":{},\"group\":null,\"docs\":{\"show\":true,\"node_color\":null},\"patch_path\":null,"
         "\"build_path\":null,\"deferred\":false,\"unrendered_config\":{\"materialized\":\"table\"},"
         "\"created_at\":1718000000.123456,\"relation_name\":" + q("\\\"analytics\\\".\\\"core\\\".\\\"" + name + "\\\"") +
         ",\"raw_code\":" + q(code) + ",\"language\":\"sql\",\"refs\":[{\"name\":\"model\",\"package\":null,"
         "\"version\":null}],\"sources\":[[\"raw\",\"table\"]],\"metrics\":[],\"depends_on\":{\"macros\":"
         "[\"macro.dbt.run_query\"],\"nodes\":[" + depends + "]},\"compiled_path\":" +
         q("target/compiled/bench/models/marts/" + name + ".sql") + ",\"compiled\":true,\"compiled_code\":" +
         q(code + " -- compiled") + ",\"extra_ctes_injected\":true,\"extra_ctes\":[],\"contract\":{\"enforced\":false,"
         "\"alias_types\":true,\"checksum\":null},\"access\":\"protected\",\"constraints\":[],\"version\":null,"
         "\"latest_version\":null,\"deprecation_date\":null}";
}

// Two tests per model: not_null on the model; the second a source test
// (first 2,000 models), a singular test (every fourth), or a
// relationships test on the model and its predecessor.
std::string test(int i, bool second) {
  std::string target = "model.bench.model_" + std::to_string(i);
  // Each test depends on its model unless the branches below change that.
  std::string name, depends = q(target), metadata;
  // The first test of every model is not_null on the column id.
  if (!second) {
    name = "not_null_model_" + std::to_string(i) + "_id";
    metadata = "{\"name\":\"not_null\",\"kwargs\":{\"column_name\":\"id\",\"model\":\"{{ get_where_subquery(ref('x')) }}\"},\"namespace\":null}";
  } else if (i < kSources) {
    name = "source_unique_raw_table_" + std::to_string(i) + "_id";
    depends = q("source.bench.raw.table_" + std::to_string(i));
    metadata = "{\"name\":\"unique\",\"kwargs\":{\"column_name\":\"id\"},\"namespace\":null}";
  } else if (i % 4 == 0) {
    name = "assert_model_" + std::to_string(i) + "_positive";
  } else {
    // Here i is at least 2000, so model_{i-1} exists. For example, i 2005 depends on model_2005
    // and model_2004.
    name = "relationships_model_" + std::to_string(i) + "_parent";
    depends += "," + q("model.bench.model_" + std::to_string(i - 1));
    metadata = "{\"name\":\"relationships\",\"kwargs\":{\"to\":\"ref('parent')\",\"field\":\"id\",\"column_name\":\"parent_id\"},\"namespace\":null}";
  }
  // The numeric suffix is 1000000 + i, so a model's two tests differ only by name. For example, i
  // 5 gives test.bench.not_null_model_5_id.1000005.
  std::string id = "test.bench." + name + "." + std::to_string(1000000 + i);
  return q(id) + ":{\"database\":\"analytics\",\"schema\":\"core_dbt_test__audit\",\"name\":" + q(name) +
         ",\"resource_type\":\"test\",\"package_name\":\"bench\",\"path\":" + q(name + ".sql") +
         ",\"original_file_path\":\"models/schema.yml\",\"unique_id\":" + q(id) + ",\"fqn\":[\"bench\"," + q(name) +
         "],\"alias\":" + q(name) + ",\"checksum\":{\"name\":\"none\",\"checksum\":\"\"},\"config\":{\"enabled\":true,"
         "\"severity\":\"ERROR\",\"store_failures\":null,\"where\":null,\"limit\":null,\"fail_calc\":\"count(*)\","
         "\"warn_if\":\"!= 0\",\"error_if\":\"!= 0\",\"tags\":[],\"meta\":{}},\"tags\":[],\"description\":\"\","
         "\"columns\":{},\"meta\":{},\"raw_code\":\"{{ test_not_null(**_dbt_generic_test_kwargs) }}\","
         "\"language\":\"sql\",\"refs\":[{\"name\":\"model\",\"package\":null,\"version\":null}],\"sources\":[],"
         "\"depends_on\":{\"macros\":[\"macro.dbt.test_not_null\"],\"nodes\":[" + depends + "]},"
         "\"compiled\":true,\"column_name\":\"id\",\"file_key_name\":\"models.model\",\"attached_node\":" + q(target) +
         (metadata.empty() ? std::string() : ",\"test_metadata\":" + metadata) + "}";
}

// A source node with three columns and a freshness block that warns after 12 hours. Every source
// carries the same relation_name.
std::string source(int i) {
  std::string name = "table_" + std::to_string(i);
  std::string id = "source.bench.raw." + name;
  return q(id) + ":{\"database\":\"lake\",\"schema\":\"raw\",\"name\":" + q(name) +
         ",\"resource_type\":\"source\",\"package_name\":\"bench\",\"path\":\"models/sources.yml\","
         "\"original_file_path\":\"models/sources.yml\",\"unique_id\":" + q(id) + ",\"fqn\":[\"bench\",\"raw\"," +
         q(name) + "],\"source_name\":\"raw\",\"source_description\":\"Raw tables\",\"loader\":\"\","
         "\"identifier\":" + q(name) + ",\"quoting\":{},\"loaded_at_field\":\"loaded_at\",\"freshness\":"
         "{\"warn_after\":{\"count\":12,\"period\":\"hour\"},\"error_after\":{\"count\":null,\"period\":null},"
         "\"filter\":null},\"external\":null,\"description\":\"\",\"columns\":" + columns(name, 3) +
         ",\"meta\":{},\"source_meta\":{},\"tags\":[\"raw\"],\"config\":{\"enabled\":true},\"patch_path\":null,"
         "\"unrendered_config\":{},\"relation_name\":\"lake.raw.table\",\"created_at\":1718000000.5}";
}

// The seed node is written first, so every later node can be prefixed with a comma. Then come all
// models, then each model's two tests in turn, then the sources in their own object.
void generate(const fs::path& dir) {
  std::string text = "{\"metadata\":{\"dbt_schema_version\":\"https://schemas.getdbt.com/dbt/manifest/v12.json\","
                     "\"dbt_version\":\"1.8.0\",\"generated_at\":\"2026-12-14T00:00:00Z\"},\"nodes\":{";
  // Reserves 60 MiB up front so the roughly 50 MB string does not reallocate repeatedly as it
  // grows.
  text.reserve(60u << 20);
  text += "\"seed.bench.countries\":{\"unique_id\":\"seed.bench.countries\",\"resource_type\":\"seed\","
          "\"package_name\":\"bench\",\"name\":\"countries\",\"database\":\"analytics\",\"schema\":\"seeds\"}";
  for (int i = 0; i < kModels; ++i) text += "," + model(i);
  for (int i = 0; i < kModels; ++i) text += "," + test(i, false) + "," + test(i, true);
  text += "},\"sources\":{";
  for (int i = 0; i < kSources; ++i) text += (i ? "," : "") + source(i);
  text += "},\"macros\":{},\"docs\":{},\"exposures\":{},\"metrics\":{},\"groups\":{},\"selectors\":{},"
          "\"disabled\":{},\"parent_map\":{},\"child_map\":{},\"group_map\":{},\"semantic_models\":{}}";
  write(dir / "project" / "target" / "manifest.json", text);
  write(dir / "bin" / "dbt", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "bin" / "dbt", fs::perms::owner_all);
  // Writes two resources in one YAML stream: a dbt Connection named wh with profile bench, and a
  // DBT Origin named bench whose projectDir is dir/project as given.
  write(dir / "resources" / "bench.yaml",
        "apiVersion: tarv.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: wh\nspec:\n  type: dbt\n"
        "  profile: bench\n---\napiVersion: tarv.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: bench\nspec:\n"
        "  type: DBT\n  connection: wh\n  projectDir: " + (dir / "project").string() + "\n");
  // Decimal megabytes, unlike the MiB figure that peak_mb reports.
  std::printf("manifest: %.1f MB\n", static_cast<double>(text.size()) / 1e6);
}

// Times each step on its own: reading with the kMaxManifestBytes cap, parsing, converting to
// resources and linking. Each failure prints and returns 1 through a comma expression.
int expand(const fs::path& dir) {
  auto start = Clock::now();
  const double cpu_start = cpu_ms();
  auto text = tarv::read_regular_file_utf8(dir / "project" / "target" / "manifest.json", tarv::kMaxManifestBytes);
  if (!text) return std::fprintf(stderr, "read: %s\n", text.error().display().c_str()), 1;
  double read_ms = ms_since(start);
  auto step = Clock::now();
  auto manifest = tarv::dbt::read_manifest(*text);
  if (!manifest) return std::fprintf(stderr, "parse: %s\n", manifest.error().display().c_str()), 1;
  double parse_ms = ms_since(step);
  // This CPU reading splits the totals printed below into reading plus parsing, and conversion
  // plus linking.
  double parse_cpu = cpu_ms();
  // Swapping with a temporary frees the raw text's buffer before conversion, so the peak figure
  // does not hold the text and the later structures at the same time.
  std::string().swap(*text);
  step = Clock::now();
  // Mirrors the Origin that generate writes: connection wh and the project directory, with the two
  // optional fields left unset.
  tarv::kind::OriginSpec spec{tarv::kind::OriginSpec::Dbt{"wh", (dir / "project").string(), std::nullopt, std::nullopt}};
  auto resources = tarv::dbt::manifest_to_resources(*manifest, spec, "bench", std::nullopt, "bench", std::nullopt);
  if (!resources) return std::fprintf(stderr, "generate: %s\n", resources.error().display().c_str()), 1;
  double generate_ms = ms_since(step);
  step = Clock::now();
  // The parsed manifest is moved into a map under "bench", the same name passed to
  // manifest_to_resources above.
  std::map<std::string, tarv::dbt::DbtManifest> manifests;
  manifests.emplace("bench", std::move(*manifest));
  auto linked = tarv::dbt::link_sources_to_models(std::move(resources).value(), manifests);
  if (!linked) return std::fprintf(stderr, "link: %s\n", linked.error().display().c_str()), 1;
  double link_ms = ms_since(step);
  const double end_cpu = cpu_ms();
  std::printf("expand: %.0f ms (read %.0f, manifest %.0f, resources %.0f, links %.0f), %zu resources, peak %.0f MB\n",
              ms_since(start), read_ms, parse_ms, generate_ms, link_ms, linked->size(), peak_mb());
  std::printf("expand cpu: %.0f ms (read and manifest %.0f, resources and links %.0f)\n", end_cpu - cpu_start,
              parse_cpu - cpu_start, end_cpu - parse_cpu);
  return 0;
}

// Puts dir/bin in front of the inherited PATH, so compile's dbt invocation finds the no-op script.
int compile(const fs::path& dir) {
  std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  // The third argument of 1 overwrites any existing PATH for this process and for the children it
  // starts.
  setenv("PATH", path.c_str(), 1);
  auto start = Clock::now();
  auto out = tarv::compile::compile(dir / "resources", dir / "target", std::nullopt);
  if (!out) return std::fprintf(stderr, "compile: %s\n", out.error().display().c_str()), 1;
  std::printf("compile: %.0f ms, %zu assets, %zu edges, peak %.0f MB\n", ms_since(start), out->assets.size(),
              out->graph.edges.size(), peak_mb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // generate returns void, so the comma expression supplies the exit status 0.
  if (argc == 3 && mode == "generate") return generate(argv[2]), 0;
  if (argc == 3 && mode == "expand") return expand(argv[2]);
  if (argc == 3 && mode == "compile") return compile(argv[2]);
  // Any other argument list, including a known mode with the wrong count, prints usage and exits
  // with 2.
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [generate|expand|compile DIR]\n", argv[0]);
    return 2;
  }
  // mkdtemp rewrites the trailing XXXXXX in place. std::string::data() gives a writable buffer
  // from C++17 on.
  std::string tmpl = (fs::temp_directory_path() / "tarv-dbt-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  fs::path dir = tmpl;
  generate(dir);
  int rc = expand(dir);
  // compile runs only after expand succeeds. The temporary directory is removed in either case.
  if (rc == 0) rc = compile(dir);
  fs::remove_all(dir);
  return rc;
}
