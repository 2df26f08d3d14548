// Times reading a generated JSON document of a dbt manifest's shape (about
// 50 MB: models, tests with test metadata, seeds, sources, the parent and
// child maps) with the dbt integration's own manifest reader.
//
//   bench_manifest_bench                  generate into a temporary file,
//                                         time reading it, clean up
//   bench_manifest_bench generate FILE [MB]  only write FILE (default 50 MB)
//   bench_manifest_bench read FILE        read FILE once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/dbt/manifest.hpp"
#include "runtime/util/read_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns the steady-clock time elapsed since start, in milliseconds, as a double so that
// sub-millisecond parts are kept.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Python's json.dumps form, as dbt writes it: ", " and ": " separators,
// non-ASCII escaped.
struct Writer {
  // The whole document builds up in this one string, and generate_manifest moves it out at the
  // end.
  std::string out;
  void raw(std::string_view s) { out += s; }
  // Wraps s in quotes and escapes only '"', '\\' and newline; every other byte is copied as it is,
  // so text that is already escaped must go through raw or kraw instead.
  void str(std::string_view s) {
    out += '"';
    for (char c : s) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else out += c;
    }
    out += '"';
  }
  void key(std::string_view k) {
    str(k);
    out += ": ";
  }
  // Every member ends with ", " so that close can strip the last one; an object is opened by the
  // caller with raw("{").
  void kv(std::string_view k, std::string_view v) {
    key(k);
    str(v);
    out += ", ";
  }
  // The value is written verbatim, so it must already be valid JSON text such as "null", "[]" or a
  // pre-quoted string.
  void kraw(std::string_view k, std::string_view v) {
    key(k);
    raw(v);
    out += ", ";
  }
  // Replaces the ", " after the last member with the closing bracket.
  void close(char bracket) {
    // For example `{"a": 1, ` becomes `{"a": 1}`; right after an opening "{" there is no ", " to
    // strip, so an empty object comes out as "{}".
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, ", ") == 0) out.resize(out.size() - 2);
    out += bracket;
  }
};

// The same id is used for the model's key, for its test's refs and attached_node, for depends_on
// of model 2i and 2i+1, and in both maps.
std::string model_id(int i) { return "model.shop.stg_orders_" + std::to_string(i); }

// Writes the whole "config" member with its trailing ", "; test switches the schema and the
// materialized value.
void config(Writer& w, bool test) {
  w.key("config");
  w.raw("{");
  w.kraw("enabled", "true");
  w.kraw("alias", "null");
  w.kraw("schema", test ? "\"dbt_test__audit\"" : "null");
  w.kraw("database", "null");
  w.kraw("tags", "[]");
  w.kraw("meta", "{}");
  w.kv("materialized", test ? "test" : "view");
  w.kraw("incremental_strategy", "null");
  w.kraw("persist_docs", "{}");
  w.kraw("post-hook", "[]");
  w.kraw("pre-hook", "[]");
  w.kraw("quoting", "{}");
  w.kraw("column_types", "{}");
  w.kraw("full_refresh", "null");
  w.kraw("unique_key", "null");
  w.kv("on_schema_change", "ignore");
  w.kv("on_configuration_change", "apply");
  w.kraw("grants", "{}");
  w.kraw("packages", "[]");
  w.kraw("docs", "{\"show\": true, \"node_color\": null}");
  w.kraw("contract", "{\"enforced\": false, \"alias_types\": true}");
  w.kv("access", "protected");
  w.close('}');
  w.raw(", ");
}

// Writes the members that models and tests share; the checksum is 64 copies of the hex digit
// picked by i % 16, so i = 17 gives sixty-four '1's.
void common(Writer& w, const std::string& id, const std::string& name, const char* type, int i) {
  w.kv("database", "analytics");
  w.kv("schema", "dbt_prod");
  w.kv("name", name);
  w.kv("resource_type", type);
  w.kv("package_name", "shop");
  w.kv("path", "staging/orders/" + name + ".sql");
  w.kv("original_file_path", "models/staging/orders/" + name + ".sql");
  w.kv("unique_id", id);
  w.kraw("fqn", "[\"shop\", \"staging\", \"orders\", \"" + name + "\"]");
  w.kv("alias", name);
  w.kraw("checksum", "{\"name\": \"sha256\", \"checksum\": \"" + std::string(64, "0123456789abcdef"[i % 16]) + "\"}");
}

// Model i > 0 refs and depends on model i/2 and on source i % 100, so model 7 depends on
// stg_orders_3 and orders_7; model 0 has no ref.
void model(Writer& w, int i) {
  const std::string name = "stg_orders_" + std::to_string(i);
  w.key(model_id(i));
  w.raw("{");
  common(w, model_id(i), name, "model", i);
  config(w, false);
  w.kraw("tags", i % 3 == 0 ? "[\"hourly\", \"finance\"]" : "[]");
  w.kraw("description", "\"Orders of the shop, cleaned: one row per order line, prices in cents, \\u00e9t\\u00e9 \\\"quoted\\\".\"");
  w.key("columns");
  w.raw("{");
  for (const char* c : {"order_id", "customer_id", "amount_cents", "ordered_at", "status"}) {
    w.key(c);
    w.raw("{");
    w.kv("name", c);
    w.kv("description", std::string("The ") + c + " of the order line.");
    w.kraw("meta", "{}");
    w.kraw("data_type", "null");
    w.kraw("constraints", "[]");
    w.kraw("quote", "null");
    w.kraw("tags", "[]");
    w.close('}');
    w.raw(", ");
  }
  w.close('}');
  w.raw(", ");
  w.kraw("meta", "{}");
  w.kraw("group", "null");
  w.kraw("docs", "{\"show\": true, \"node_color\": null}");
  w.kraw("patch_path", "\"shop://models/staging/schema.yml\"");
  w.kraw("build_path", "null");
  w.kraw("deferred", "false");
  w.kraw("unrendered_config", "{\"materialized\": \"view\"}");
  // The fraction differs for each model, so each created_at is a distinct number literal.
  w.kraw("created_at", "1718000000." + std::to_string(100000 + i));
  w.kv("relation_name", "\"analytics\".\"dbt_prod\".\"" + name + "\"");
  // The SQL is built once and written twice, as raw_code and as compiled_code, which makes up much
  // of each model's size.
  std::string sql = "with source as (\n    select * from {{ source('shop', 'orders') }}\n),\n\nrenamed as (\n";
  for (int c = 0; c < 12; ++c) sql += "    cast(col_" + std::to_string(c) + " as varchar) as column_" + std::to_string(c) + ",\n";
  sql += "    loaded_at\n  from source\n  where amount > 0\n)\n\nselect * from renamed\n";
  w.kv("raw_code", sql);
  w.kv("language", "sql");
  w.kraw("refs", i > 0 ? "[{\"name\": \"stg_orders_" + std::to_string(i / 2) + "\", \"package\": null, \"version\": null}]" : "[]");
  w.kraw("sources", "[[\"shop\", \"orders\"]]");
  w.kraw("metrics", "[]");
  w.key("depends_on");
  // Written by hand because the nodes list varies: the source is always present, and the parent
  // model only for i > 0.
  w.raw("{\"macros\": [\"macro.dbt.run_query\"], \"nodes\": [\"source.shop.shop.orders_" + std::to_string(i % 100) + "\"");
  if (i > 0) w.raw(", \"" + model_id(i / 2) + "\"");
  w.raw("]}, ");
  w.kv("compiled_path", "target/compiled/shop/models/staging/orders/" + name + ".sql");
  w.kraw("compiled", "true");
  w.kv("compiled_code", sql);
  w.kraw("extra_ctes_injected", "true");
  w.kraw("extra_ctes", "[]");
  w.kraw("contract", "{\"enforced\": false, \"alias_types\": true, \"checksum\": null}");
  w.kv("access", "protected");
  w.kraw("constraints", "[]");
  w.kraw("version", "null");
  w.kraw("latest_version", "null");
  w.kraw("deprecation_date", "null");
  w.close('}');
  w.raw(", ");
}

// Each model gets one not_null test whose kwargs values mix integers, a fraction, a negative
// number, a boolean, null and a nested object, so the reader meets each JSON value kind inside
// test_metadata.
void test(Writer& w, int i) {
  const std::string name = "not_null_stg_orders_" + std::to_string(i) + "_order_id";
  const std::string id = "test.shop." + name + ".5a1b2c3d4e";
  w.key(id);
  w.raw("{");
  w.kraw("test_metadata", "{\"name\": \"not_null\", \"kwargs\": {\"column_name\": \"order_id\", \"model\": "
                          "\"{{ get_where_subquery(ref('stg_orders_" + std::to_string(i) + "')) }}\", \"values\": "
                          "[1, 2.5, -3, true, null, {\"nested\": [\"x\"]}]}, \"namespace\": null}");
  common(w, id, name, "test", i);
  config(w, true);
  w.kraw("tags", "[]");
  w.kv("description", "");
  w.kraw("columns", "{}");
  w.kraw("meta", "{}");
  w.kraw("created_at", "1718000001." + std::to_string(100000 + i));
  w.kv("raw_code", "{{ test_not_null(**_dbt_generic_test_kwargs) }}");
  w.kv("language", "sql");
  w.kraw("refs", "[{\"name\": \"stg_orders_" + std::to_string(i) + "\", \"package\": null, \"version\": null}]");
  w.kraw("depends_on", "{\"macros\": [\"macro.dbt.test_not_null\"], \"nodes\": [\"" + model_id(i) + "\"]}");
  w.kv("column_name", "order_id");
  w.kv("file_key_name", "models.stg_orders_" + std::to_string(i));
  w.kv("attached_node", model_id(i));
  w.close('}');
  w.raw(", ");
}

void source(Writer& w, int i) {
  const std::string id = "source.shop.shop.orders_" + std::to_string(i);
  w.key(id);
  w.raw("{");
  w.kv("database", "raw");
  w.kv("schema", "shop");
  w.kv("name", "orders_" + std::to_string(i));
  w.kv("resource_type", "source");
  w.kv("package_name", "shop");
  w.kv("unique_id", id);
  w.kv("source_name", "shop");
  w.kraw("identifier", "null");
  w.kraw("tags", "[\"raw\"]");
  w.kraw("freshness", "{\"warn_after\": {\"count\": 12, \"period\": \"hour\"}, \"error_after\": {\"count\": null, \"period\": null}}");
  w.kraw("columns", "{}");
  w.kraw("created_at", "1718000002.5");
  w.close('}');
  w.raw(", ");
}

// Size drives the output: model/test pairs are appended until 97% of the target, then 100 sources
// and the two maps. For 50 MB the target is 50,000,000 bytes and nodes stop at 48,500,000.
std::string generate_manifest(double megabytes) {
  const std::size_t target = static_cast<std::size_t>(megabytes * 1e6);
  Writer w;
  // The extra 1 MiB absorbs the overshoot past target, so the string rarely reallocates.
  w.out.reserve(target + (1 << 20));
  w.raw("{");
  w.kraw("metadata", "{\"dbt_schema_version\": \"https://schemas.getdbt.com/dbt/manifest/v12.json\", "
                     "\"dbt_version\": \"1.8.0\", \"generated_at\": \"2024-06-10T10:00:00.000000Z\", "
                     "\"invocation_id\": \"0b8f9c1e-5c1a-4a4e-9c2b-0f1e2d3c4b5a\", \"env\": {}, "
                     "\"project_name\": \"shop\", \"adapter_type\": \"duckdb\"}");
  // Models and their tests first, then the sources and the maps.
  const std::size_t nodes_until = target * 97 / 100;
  w.key("nodes");
  w.raw("{");
  int models = 0;
  // Size is checked only between pairs, so the nodes section can pass nodes_until by up to one
  // model and one test.
  while (w.out.size() < nodes_until) {
    model(w, models);
    test(w, models);
    ++models;
  }
  w.close('}');
  w.raw(", ");
  w.key("sources");
  w.raw("{");
  // Exactly 100 sources, matching the i % 100 used by depends_on and by the maps.
  for (int i = 0; i < 100; ++i) source(w, i);
  w.close('}');
  w.raw(", ");
  w.kraw("macros", "{}");
  w.kraw("docs", "{}");
  w.kraw("exposures", "{}");
  w.kraw("metrics", "{}");
  w.kraw("groups", "{}");
  w.kraw("selectors", "{}");
  w.kraw("disabled", "{}");
  for (const char* map : {"parent_map", "child_map"}) {
    w.key(map);
    w.raw("{");
    // Both maps get the same entries, but each stops once the document reaches target, so
    // child_map can come out shorter than parent_map, or empty.
    for (int i = 0; i < models && w.out.size() < target; ++i) {
      w.key(model_id(i));
      // Each entry lists model i/2 and source i % 100; for model 0 that is model 0 itself.
      w.raw("[\"" + model_id(i / 2) + "\", \"source.shop.shop.orders_" + std::to_string(i % 100) + "\"]");
      w.raw(", ");
    }
    w.close('}');
    w.raw(", ");
  }
  w.kraw("group_map", "{}");
  w.kraw("saved_queries", "{}");
  w.kraw("semantic_models", "{}");
  w.close('}');
  // Moving the buffer out avoids copying tens of megabytes.
  return std::move(w.out);
}

int write(const fs::path& file, double megabytes) {
  const std::string text = generate_manifest(megabytes);
  // The temporary stream is flushed and closed at the end of the statement; trunc ensures an
  // older, longer file leaves no tail.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  // Prints the actual generated size, which exceeds the requested megabytes by the overshoot.
  std::printf("manifest: %zu bytes\n", text.size());
  return 0;
}

int read(const fs::path& file) {
  auto start = Clock::now();
  // File reading is timed apart from decoding and is bounded by tarv::kMaxManifestBytes; on error
  // the message is printed and 1 is returned.
  auto text = tarv::read_regular_file_utf8(file, tarv::kMaxManifestBytes);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().display().c_str());
    return 1;
  }
  auto file_ms = ms_since(start);
  auto parse_start = Clock::now();
  auto m = tarv::dbt::read_manifest(*text);
  // Only read_manifest counts as decode time, so the MB/s figure below excludes disk reading.
  double ms = ms_since(parse_start);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().display().c_str());
    return 1;
  }
  std::size_t tests = 0;
  // A node counts as a test when its test_metadata is set.
  for (const auto& [id, node] : m->nodes) tests += node.test_metadata ? 1 : 0;
  // For example, 50,000,000 bytes decoded in 250 ms prints 200 MB/s.
  std::printf("manifest: %zu bytes, read %.1f ms + decode %.1f ms (%.0f MB/s), %zu nodes (%zu tests), %zu sources\n",
              text->size(), file_ms, ms, static_cast<double>(text->size()) / 1e6 / (ms / 1000.0), m->nodes.size(),
              tests, m->sources.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The pid in the file name keeps concurrent runs apart; the file is removed whatever the status.
  if (argc == 1) {
    fs::path file = fs::temp_directory_path() / ("tarv_manifest_bench_" + std::to_string(::getpid()) + ".json");
    int status = write(file, 50);
    if (status == 0) status = read(file);
    fs::remove(file);
    return status;
  }
  const std::string mode = argv[1];
  // An MB argument that atof cannot parse gives 0, which yields a manifest with empty nodes and
  // empty maps.
  if (mode == "generate" && (argc == 3 || argc == 4)) return write(argv[2], argc == 4 ? std::atof(argv[3]) : 50);
  if (mode == "read" && argc == 3) return read(argv[2]);
  std::fprintf(stderr, "usage: %s [generate FILE [MB] | read FILE]\n", argv[0]);
  // Exit codes: 2 for bad usage, 1 for read or decode errors, 0 otherwise.
  return 2;
}
