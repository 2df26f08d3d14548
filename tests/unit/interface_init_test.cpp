/*
 * Tests workspace set-up and the dbt resource files written at init. init_workspace lays out a
 * project's resources directory and a state directory holding a default config, a log database and
 * a watermarks directory, and it keeps what the user already has there. write_init_dbt_files reads
 * each entry's dbt_project.yml, checks the project name, and then writes connection.yaml and
 * origin.yaml under resources, or writes nothing if any entry fails. Each test works in its own
 * TempDir, so no state carries over between them.
 */
#include <gtest/gtest.h>

#include "interface/init.hpp"
#include "runtime/platform/yaml/stream.hpp"
#include "support/files.hpp"

namespace interface_init_test {

using namespace tarv::interface::init;
using tarv::test::read_file;
using tarv::test::TempDir;
using tarv::test::write_file;
namespace fs = std::filesystem;

// The nested state path shows that missing parent directories are created. Only config.yaml,
// logs.db and watermarks are made; the directories listed below must not be created by init.
TEST(InitWorkspace, LaysOutTheWorkspaceAndIsIdempotent) {
  TempDir dir;
  const auto state = dir / "state" / "nested";
  ASSERT_TRUE(init_workspace(dir / "proj", state).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "proj" / "resources"));
  EXPECT_EQ(read_file(state / "config.yaml"), "backend:\n  type: local\n");
  EXPECT_TRUE(fs::is_regular_file(state / "logs.db"));
  EXPECT_TRUE(fs::is_directory(state / "watermarks"));
  for (const char* absent : {"logs", "locks", "suspended", "cache", "readiness"})
    EXPECT_FALSE(fs::exists(state / absent)) << absent;

  // A second run keeps the user's configuration and, with the database in
  // place, the watermarks.
  write_file(state / "config.yaml", "backend:\n  type: s3\n");
  write_file(state / "watermarks" / "evaluate_logs.json", "{\"rowid\":3}");
  // logs.db already exists on this run, so the database is not new and the watermark written above
  // survives. The next test shows a new database clears them.
  ASSERT_TRUE(init_workspace(dir / "proj", state).has_value());
  EXPECT_EQ(read_file(state / "config.yaml"), "backend:\n  type: s3\n");
  EXPECT_TRUE(fs::exists(state / "watermarks" / "evaluate_logs.json"));
}

// No logs.db exists yet, so init creates it and removes watermark files ending in lowercase
// ".json" that have a name before the suffix. A bare ".json", the upper-case "notes.JSON" and
// "a.json.bak" are kept.
TEST(InitWorkspace, NewDatabaseClearsOnlyJsonWatermarks) {
  TempDir dir;
  const auto state = dir / "s";
  for (const char* name : {"evaluate_logs.json", "sync_logs.json", "_last_export_time", ".json", "notes.JSON", "a.json.bak"})
    write_file(state / "watermarks" / name, "x");
  // The project directory is the TempDir itself, so resources is created beside the state
  // directory.
  ASSERT_TRUE(init_workspace(dir.path(), state).has_value());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(state / "watermarks")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"_last_export_time", ".json", "notes.JSON", "a.json.bak"}));
}

// A regular file where the project directory belongs makes creating resources fail with Code::Io.
// The message gives the path, the OS error text and the errno.
TEST(InitWorkspace, FailuresCarryTheirArea) {
  TempDir dir;
  write_file(dir / "blocker", "a file where a directory belongs");
  auto io = init_workspace(dir / "blocker", dir / "s");
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().code, InitError::Code::Io);
  EXPECT_EQ(io.error().display(), "I/O error: " + (dir / "blocker" / "resources").string() + ": Not a directory (os error 20)");

  // 4096 bytes of 'x' at logs.db are not a SQLite file, so opening it fails as a log error that
  // names the database path.
  write_file(dir / "s2" / "logs.db", std::string(4096, 'x'));
  auto log = init_workspace(dir.path(), dir / "s2");
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().display(), "log error: sqlite error: " + (dir / "s2" / "logs.db").string() + ": file is not a database");
}

namespace {

// Pairs a dbt project directory with a profile and an optional target.
DbtProjectEntry entry(const fs::path& dir, std::string profile, std::optional<std::string> target) {
  return DbtProjectEntry{dir.string(), std::move(profile), std::move(target)};
}

// Every generated resource document begins with this line.
const std::string kApi = "apiVersion: tarv.dev/v1alpha1\n";

}  // namespace

// p1 and p2 share profile "a" and target "dev", so one Connection named "a-dev" covers both. p3
// has profile "a-b" and no target, so its name is just the profile. The last entry, profile "a"
// with target "b", would also be named "a-b", and the one already written is kept. p2's numeric
// name and p3's missing name both fall back to "my-dbt-project".
TEST(InitDbtFiles, WritesConnectionsOncePerNameAndOneOriginPerEntry) {
  TempDir dir;
  fs::create_directories(dir / "resources");
  write_file(dir / "p1" / "dbt_project.yml", "name: shop\nversion: '1.0'\n");
  write_file(dir / "p2" / "dbt_project.yml", "name: 123\n");
  write_file(dir / "p3" / "dbt_project.yml", "version: 2\n");
  const std::vector<DbtProjectEntry> entries = {
      entry(dir / "p1", "a", "dev"), entry(dir / "p2", "a", "dev"), entry(dir / "p3", "a-b", std::nullopt),
      entry(dir / "p1", "a", "b")};
  auto r = write_init_dbt_files(dir.path(), entries);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->connection_path, dir / "resources" / "connection.yaml");
  EXPECT_EQ(r->origin_path, dir / "resources" / "origin.yaml");
  // Documents are joined by "---" lines, and a connection without a target omits the target key.
  EXPECT_EQ(read_file(dir / "resources" / "connection.yaml"),
            kApi + "kind: Connection\nmetadata:\n  name: a-dev\nspec:\n  type: dbt\n  profile: a\n  target: dev\n---\n" +
                kApi + "kind: Connection\nmetadata:\n  name: a-b\nspec:\n  type: dbt\n  profile: a-b\n");
  const auto origin = [&](const std::string& name, const std::string& conn, const fs::path& p) {
    return kApi + "kind: Origin\nmetadata:\n  name: " + name + "\nspec:\n  type: DBT\n  connection: " + conn +
           "\n  projectDir: " + p.string() + "\n";
  };
  // One Origin per entry, even when a project repeats. Each Origin points at its entry's
  // connection name, so the fourth, for p1, refers to "a-b".
  EXPECT_EQ(read_file(dir / "resources" / "origin.yaml"),
            origin("shop", "a-dev", dir / "p1") + "---\n" + origin("my-dbt-project", "a-dev", dir / "p2") + "---\n" +
                origin("my-dbt-project", "a-b", dir / "p3") + "---\n" + origin("shop", "a-b", dir / "p1"));

  // Once origin.yaml exists nothing is looked at, not even a missing project.
  auto again = write_init_dbt_files(dir.path(), {entry(dir / "missing", "x", std::nullopt)});
  // Both result paths are empty, meaning neither file was written on this call.
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->connection_path);
  EXPECT_FALSE(again->origin_path);
}

// A directory holding ':' and '#', a profile that reads as a number, a target with a newline, and
// a project name that reads as a boolean must all be quoted so they load back as strings.
TEST(InitDbtFiles, ValuesThatNeedQuotingReadBackAsGiven) {
  TempDir dir;
  fs::create_directories(dir / "resources");
  const std::string weird_dir = (dir / "my: project #1").string();
  write_file(fs::path(weird_dir) / "dbt_project.yml", "name: \"true\"\n");
  auto r = write_init_dbt_files(dir.path(), {DbtProjectEntry{weird_dir, "123", std::string("dev\nprod")}});
  ASSERT_TRUE(r.has_value()) << r.error().display();

  // Each file must load as a single YAML document.
  for (const char* file : {"connection.yaml", "origin.yaml"}) {
    auto doc = tarv::platform::yaml::load_single(read_file(dir / "resources" / file));
    ASSERT_TRUE(doc.has_value()) << file << ": " << doc.error().display();
  }
  const std::string conn = read_file(dir / "resources" / "connection.yaml");
  EXPECT_NE(conn.find("  name: \"123-dev\\nprod\"\n"), std::string::npos) << conn;
  EXPECT_NE(conn.find("  profile: '123'\n"), std::string::npos) << conn;
  const std::string origin = read_file(dir / "resources" / "origin.yaml");
  EXPECT_NE(origin.find("  name: 'true'\n"), std::string::npos) << origin;
  auto doc = tarv::platform::yaml::load_single(origin);
  // Index 3 is spec, after apiVersion, kind and metadata. Within spec, index 2 is projectDir,
  // after type and connection.
  const auto& spec = doc->entries()[3].value;
  EXPECT_EQ(spec.entries()[2].value.text(), weird_dir);
  EXPECT_EQ(spec.entries()[2].value.type(), tarv::platform::yaml::Type::String);
}

// The project name becomes the Origin's name and so part of every asset
// name (and "{{ asset.name }}") made from the project.
TEST(InitDbtFiles, AProjectNameWithShellSyntaxIsRefusedAndNothingWritten) {
  // This shared prefix of the refusal reason is followed by the specific clause for each case.
  const std::string rule =
      "must not begin with '-' nor hold spaces, control, format or invisible characters, unassigned or private-use "
      "code points, or ASCII other than letters, digits, '_', '-' and '.'; it ";
  const std::string joiner_place =
      "holds U+200D, which may stand only between two seen characters beyond ASCII or right after a virama";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"\"shop$(touch x);id\"", "'shop$(touch x);id'", rule + "holds '$' (U+0024)"},
      {"\"shop orders\"", "'shop orders'", rule + "holds U+0020"},
      {"\"--target=prod\"", "'--target=prod'", rule + "begins with '-'"},
      {"\"shop\\n\\e[2J\"", "'shop\\n\\u001b[2J'", rule + "holds U+000A"},
      {"\"shop:\\n  evil: 1\"", "'shop:\\n  evil: 1'", rule + "holds ':' (U+003A)"},
      {"''", "''", "must not be empty"},
      // What would print as "shop", and a bidi control (shown escaped).
      {"\"shop\u3164\"", "'shop\u3164'", rule + "holds U+3164"},
      {"\"\u200dshop\"", "'\u200dshop'", rule + joiner_place},
      // A final joiner passes only after a virama, not after a vowel sign.
      {"\"\u0d05\u0d35\u0d28\u0d3e\u200d\"", "'\u0d05\u0d35\u0d28\u0d3e\u200d'",
       rule + joiner_place},
      {"\"sh\u202eop\"", "'sh\\u202eop'", rule + "holds U+202E"},
  };
  // Each case gets a fresh TempDir, so one case's files cannot affect the next.
  for (const auto& [yaml_name, shown, why] : cases) {
    TempDir dir;
    fs::create_directories(dir / "resources");
    write_file(dir / "p" / "dbt_project.yml", "name: " + yaml_name + "\n");
    auto r = write_init_dbt_files(dir.path(), {entry(dir / "p", "a", std::nullopt)});
    ASSERT_FALSE(r.has_value()) << yaml_name;
    EXPECT_EQ(r.error().display(), "the project name " + shown + " in " +
                                       (dir / "p" / "dbt_project.yml").string() +
                                       " is refused: a name from a dbt project " + why);
    // Code::DbtProjectName distinguishes a refused name from I/O and parse failures.
    EXPECT_EQ(r.error().code, InitError::Code::DbtProjectName);
    // The name is refused before either file is written.
    EXPECT_FALSE(fs::exists(dir / "resources" / "origin.yaml"));
    EXPECT_FALSE(fs::exists(dir / "resources" / "connection.yaml"));
  }
}

// Project names of every script are kept as written, with the joiners
// their scripts need.
TEST(InitDbtFiles, AProjectNameOfAnyScriptIsKeptAsWritten) {
  // Each name must be accepted and appear in origin.yaml verbatim and unquoted, including the
  // joiners placed where the rule allows them.
  for (const std::string name : {"\u092c\u093f\u0915\u094d\u0930\u0940", "cafe\u0301", "col\u00b7leccions",
                                 "\u0e2a\u0e34\u0e19\u0e04\u0e49\u0e32", "Shop_2",
                                 "\u0641\u0631\u0648\u0634\u200c\u0647\u0627",  // Persian, ZWNJ
                                 "\u0dc1\u0dca\u200d\u0dbb\u0dd3",              // Sinhala, ZWJ
                                 "\u0915\u094d\u200d\u0937",                    // Devanagari half form, ZWJ
                                 "\U0001f469\u200d\U0001f4bb",                  // emoji sequence, ZWJ
                                 "\u0d05\u0d35\u0d28\u0d4d\u200d",              // Malayalam chillu, ZWJ last
                                 "\u0d05\u0d35\u0d28\u0d4d\u200c",              // a final ZWNJ
                                 "\u0d05\u0d35\u0d28\u0d4d\u200d_sales"}) {      // the chillu before ASCII
    TempDir dir;
    fs::create_directories(dir / "resources");
    write_file(dir / "p" / "dbt_project.yml", "name: " + name + "\n");
    auto r = write_init_dbt_files(dir.path(), {entry(dir / "p", "a", std::nullopt)});
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().display();
    EXPECT_NE(read_file(dir / "resources" / "origin.yaml").find("\n  name: " + name + "\n"), std::string::npos)
        << name;
  }
}

TEST(InitDbtFiles, KeepsAnExistingConnectionFile) {
  TempDir dir;
  write_file(dir / "resources" / "connection.yaml", "mine\n");
  write_file(dir / "p" / "dbt_project.yml", "name: shop\n");
  auto r = write_init_dbt_files(dir.path(), {entry(dir / "p", "a", std::nullopt)});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->connection_path);
  EXPECT_TRUE(r->origin_path);
  EXPECT_EQ(read_file(dir / "resources" / "connection.yaml"), "mine\n");
}

// Every entry is read before anything is written, so one bad entry among good ones fails the whole
// call.
TEST(InitDbtFiles, OneBadProjectWritesNothing) {
  TempDir dir;
  fs::create_directories(dir / "resources");
  write_file(dir / "ok" / "dbt_project.yml", "name: shop\n");
  write_file(dir / "broken" / "dbt_project.yml", "name: [unclosed\n");
  auto missing = write_init_dbt_files(dir.path(), {entry(dir / "ok", "a", std::nullopt),
                                                   entry(dir / "nowhere", "b", std::nullopt)});
  ASSERT_FALSE(missing.has_value());
  // A directory without dbt_project.yml is reported by its directory path.
  EXPECT_EQ(missing.error().display(), "dbt_project.yml not found in " + (dir / "nowhere").string());
  // The directory is named escaped: an escape sequence or a bidi control
  // in it neither reaches the terminal nor reorders the message.
  auto odd = write_init_dbt_files(dir.path(), {entry(dir / "nonex\x1b[31m\u202e""evil", "a", std::nullopt)});
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().display(),
            "dbt_project.yml not found in " + dir.path().string() + "/nonex\\u001b[31m\\u202e""evil");
  // Text that fails to parse as YAML gives a parse error instead of a not-found error.
  auto broken = write_init_dbt_files(dir.path(), {entry(dir / "broken", "a", std::nullopt)});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().display().rfind("failed to parse dbt_project.yml: ", 0), 0u);
  // None of the failing calls above left either file behind.
  EXPECT_FALSE(fs::exists(dir / "resources" / "connection.yaml"));
  EXPECT_FALSE(fs::exists(dir / "resources" / "origin.yaml"));

  // No resources directory: the write fails.
  TempDir bare;
  write_file(bare / "p" / "dbt_project.yml", "name: shop\n");
  // Projects are read successfully, but writing connection.yaml into a missing resources directory
  // fails with Code::Io.
  auto no_dir = write_init_dbt_files(bare.path(), {entry(bare / "p", "a", std::nullopt)});
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().code, InitError::Code::Io);
  EXPECT_EQ(no_dir.error().display(), "I/O error: " + (bare / "resources" / "connection.yaml").string() +
                                          ": No such file or directory (os error 2)");

  // No entries: nothing written, both paths absent.
  auto none = write_init_dbt_files(dir.path(), {});
  // An empty entry list succeeds without reading or writing anything.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->connection_path || none->origin_path);
}

}  // namespace interface_init_test
