/*
 * Tests for load_config, which reads tarv.yaml from a project directory into a TarvConfig, and for
 * the state-directory helpers built on it. A load either gives a config or an error with a code
 * (Yaml or Io) and a display string; a Yaml error also keeps the reader's bare message. The two
 * helpers below write one text into a TempDir and load it, one expecting success and one expecting
 * failure. Tests that depend on the default state directory pin HOME with ScopedEnv, because that
 * default is HOME joined with ".tarv". The HOME-less case runs in a child process.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/config/config.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace config_load_test {

using namespace tarv::config;
using tarv::test::TempDir;
using tarv::test::write_file;

namespace {

// Writes and loads one text and records any failure with the text and the error display. On
// failure it still returns a default TarvConfig, so the caller never dereferences an error.
TarvConfig load_text(const TempDir& dir, const std::string& text) {
  write_file(dir / "tarv.yaml", text);
  auto c = load_config(dir.path());
  EXPECT_TRUE(c) << text << "\n" << (c ? "" : c.error().display());
  return c ? *c : TarvConfig{};
}

// The bare reader message of a text that must fail to read.
std::string yaml_message(const TempDir& dir, const std::string& text) {
  // Every call overwrites the same tarv.yaml, so one TempDir serves a whole loop of cases.
  write_file(dir / "tarv.yaml", text);
  auto c = load_config(dir.path());
  // The "(loaded)" sentinel lets a caller assert only that a text fails, with EXPECT_NE, when the
  // exact message does not matter.
  if (c) return "(loaded)";
  EXPECT_EQ(c.error().code, ConfigError::Code::Yaml) << text;
  // rfind from position 0 can only match at the start, so this is a prefix check on the displayed
  // error.
  EXPECT_EQ(c.error().display().rfind("yaml parse error: ", 0), 0u) << c.error().display();
  return c.error().yaml.message;
}

}  // namespace

// With no tarv.yaml at all, loading succeeds and every field takes its default.
TEST(LoadConfig, MissingFileGivesEveryDefault) {
  // With HOME set to /home/u, the default state directory works out to /home/u/.tarv.
  tarv::test::ScopedEnv home("HOME", "/home/u");
  TempDir dir;
  auto c = load_config(dir.path());
  ASSERT_TRUE(c);
  // The lock defaults are one hour (3600 s) of lock lifetime, a 900 s retry interval and 3
  // attempts.
  EXPECT_EQ(c->lock_ttl_seconds, 3600u);
  EXPECT_EQ(c->lock_retry_interval_seconds, 900u);
  EXPECT_EQ(c->lock_retry_max_attempts, 3u);
  // A default-built BackendConfig is the local backend.
  EXPECT_EQ(c->backend, BackendConfig{});
  EXPECT_EQ(c->backend.type, "local");
  EXPECT_FALSE(c->notify.slack);
  EXPECT_FALSE(c->export_config);
  // The optional settings stay empty when the file does not name them.
  EXPECT_FALSE(c->termination_grace_period_seconds);
  EXPECT_FALSE(c->max_controllers);
  EXPECT_FALSE(c->max_evaluate_concurrency);
  EXPECT_FALSE(c->max_sync_concurrency);
  EXPECT_EQ(c->tarv_dir, std::filesystem::path("/home/u/.tarv"));
  // A missing project directory is a missing file too.
  EXPECT_TRUE(load_config(dir / "nowhere"));
}

TEST(LoadConfig, TextsAndRecords) {
  tarv::test::ScopedEnv home("HOME", "/home/u");
  TempDir dir;
  // Whole structs are compared against this baseline, so a key that also changed an unrelated
  // field would fail.
  const TarvConfig defaults;

  // An empty document, "---" alone or a null document: all defaults.
  for (const char* text : {"---\n", "~\n", "---\n...\n"}) EXPECT_EQ(load_text(dir, text), defaults) << text;

  // This is the baseline with one field changed, which shows that lockTtlSeconds maps to
  // lock_ttl_seconds alone.
  TarvConfig ttl = defaults;
  ttl.lock_ttl_seconds = 60;
  EXPECT_EQ(load_text(dir, "lockTtlSeconds: 60\n"), ttl);

  // An export section with only connection and dataset gets the Jsonl format and a "30m" interval.
  auto exp = load_text(dir, "export:\n  connection: wh\n  dataset: logs\n");
  ASSERT_TRUE(exp.export_config);
  EXPECT_EQ(exp.export_config->connection, "wh");
  EXPECT_EQ(exp.export_config->dataset, "logs");
  EXPECT_EQ(exp.export_config->format, ExportFormat::Jsonl);
  EXPECT_EQ(exp.export_config->interval.text(), "30m");
  // The interval keeps its text and its parsed length apart: 30 minutes × 60 = 1800 seconds.
  EXPECT_EQ(exp.export_config->interval.length().seconds, 1800u);

  // Keys are camelCase. The unknown keys "unknown" and "other", even nested ones, are ignored
  // rather than refused.
  auto full = load_text(dir,
                        "backend:\n  type: s3\n  bucket: b\n  region: eu-west-1\n  prefix: tarv\n"
                        "notify:\n  slack:\n    channel: '#ops'\n"
                        "terminationGracePeriodSeconds: 30\nmaxControllers: 4\n"
                        "lockTtlSeconds: 10\nlockRetryIntervalSeconds: 5\nlockRetryMaxAttempts: 7\n"
                        "maxEvaluateConcurrency: 2\nmaxSyncConcurrency: 1\ntarvDir: state\n"
                        "export:\n  connection: wh\n  dataset: logs\n  format: duckdb\n  interval: 1h 30m\n"
                        "unknown:\n  nested: {a: [1, 2]}\nother: 5\n");
  // The YAML gives prefix tarv and bucket b, so the aggregate order here is type, prefix, bucket,
  // region.
  EXPECT_EQ(full.backend, (BackendConfig{"s3", "tarv", "b", "eu-west-1"}));
  ASSERT_TRUE(full.notify.slack);
  EXPECT_EQ(full.notify.slack->channel, "#ops");
  EXPECT_EQ(full.termination_grace_period_seconds, 30u);
  EXPECT_EQ(full.max_controllers, 4u);
  EXPECT_EQ(full.lock_ttl_seconds, 10u);
  EXPECT_EQ(full.lock_retry_interval_seconds, 5u);
  EXPECT_EQ(full.lock_retry_max_attempts, 7u);
  EXPECT_EQ(full.max_evaluate_concurrency, 2u);
  EXPECT_EQ(full.max_sync_concurrency, 1u);
  // A relative tarvDir is kept as written and is not joined to the project directory.
  EXPECT_EQ(full.tarv_dir, std::filesystem::path("state"));
  ASSERT_TRUE(full.export_config);
  EXPECT_EQ(full.export_config->format, ExportFormat::Duckdb);
  EXPECT_EQ(full.export_config->interval.text(), "1h 30m");
  // "1h 30m" is 3600 + 1800 = 5400 seconds.
  EXPECT_EQ(full.export_config->interval.length().seconds, 5400u);

  // Empty `backend:`/`notify:` are empty mappings; empty, "~" or "null"
  // optional sections and numbers are absent.
  EXPECT_EQ(load_text(dir, "backend:\nnotify:\n"), defaults);
  // A slack key with no value counts as absent, so notify equals the default.
  EXPECT_EQ(load_text(dir, "notify:\n  slack:\n"), defaults);
  // The forms "~", "null" and an empty value all leave an optional section or number unset.
  EXPECT_EQ(load_text(dir, "export: ~\nmaxControllers: null\nterminationGracePeriodSeconds:\n"), defaults);
  EXPECT_EQ(load_text(dir, "backend: {}\n"), defaults);

  // tarvDir is the scalar's text, unchanged.
  EXPECT_EQ(load_text(dir, "tarvDir: ~/x/$HOME\n").tarv_dir, std::filesystem::path("~/x/$HOME"));
  // A numeric scalar is taken as its text, so 123 becomes the path "123".
  EXPECT_EQ(load_text(dir, "tarvDir: 123\n").tarv_dir, std::filesystem::path("123"));
  // An empty tarvDir gives an empty path, not the HOME-based default.
  EXPECT_EQ(load_text(dir, "tarvDir:\n").tarv_dir, std::filesystem::path(""));
}

// Each expected message is the reader's bare text, without the file name or position that
// display() adds.
TEST(LoadConfig, Errors) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* message;
  };
  // A truly empty or comment-only file is an EOF error, unlike "---" or "~". Numbers are checked
  // for sign, type and width: 4294967296 is 2^32, one past the u32 range of lockRetryMaxAttempts.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n\n", "EOF while parsing a value"},
      {"lockTtlSeconds: 1\n---\nlockTtlSeconds: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"export:\n  connection: wh\n", "missing field `dataset`"},
      {"export:\n  format: jsonl\n", "missing field `connection`"},
      {"export: {}\n", "missing field `connection`"},
      {"backend:\n  type: s3\nbackend:\n  type: gcs\n", "duplicate field `backend`"},
      {"notify:\n  slack:\n    other: x\n", "missing field `channel`"},
      {"export:\n  connection: c\n  dataset: d\n  format: parquet\n",
       "unknown variant `parquet`, expected `jsonl` or `duckdb`"},
      {"lockTtlSeconds: -1\n", "invalid value: integer `-1`, expected u64"},
      {"lockTtlSeconds: '60'\n", "invalid type: string \"60\", expected u64"},
      {"lockRetryMaxAttempts: 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"lockTtlSeconds: 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {"backend: local\n", "invalid type: string \"local\", expected struct BackendConfig"},
      {"notify: [a]\n", "invalid type: sequence, expected struct NotifyConfig"},
      {"notify:\n  slack: general\n", "invalid type: string \"general\", expected struct SlackConfig"},
      {"export: yes\n", "invalid type: string \"yes\", expected struct ExportConfig"},
      {"just a string\n", "invalid type: string \"just a string\", expected struct TarvConfig"},
  };
  // The same TempDir and file are reused for every case.
  for (const auto& c : cases) EXPECT_EQ(yaml_message(dir, c.text), c.message) << c.text;

  // The file, the key path and the position come with the message.
  write_file(dir / "tarv.yaml", "lockTtlSeconds: 1\nexport:\n  connection: wh\n");
  auto c = load_config(dir.path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "yaml parse error: " + (dir / "tarv.yaml").string() +
                                     ": export: missing field `dataset` at line 3 column 3");
  // A project directory's bidi control is shown escaped.
  write_file(dir / "sh\u202eop" / "tarv.yaml", "lockTtlSeconds: x\n");
  auto bidi = load_config(dir / "sh\u202eop");
  ASSERT_FALSE(bidi);
  // Only the prefix up to the path is checked; the reader's message follows it.
  EXPECT_EQ(bidi.error().display().rfind("yaml parse error: " + dir.path().string() + "/sh\\u202eop/tarv.yaml: ", 0), 0u)
      << bidi.error().display();
  // A syntax error.
  EXPECT_NE(yaml_message(dir, "a: [1, 2\n"), "(loaded)");
  // An invalid interval.
  EXPECT_NE(yaml_message(dir, "export:\n  connection: c\n  dataset: d\n  interval: soon\n"), "(loaded)");
}

// A directory named tarv.yaml makes the read fail with the OS error text (EISDIR, 21 on Linux),
// reported as Io.
TEST(LoadConfig, UnreadableFileIsAnIoError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "tarv.yaml");
  auto c = load_config(dir.path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, ConfigError::Code::Io);
  EXPECT_EQ(c.error().display(), "io error: " + (dir / "tarv.yaml").string() + ": Is a directory (os error 21)");

  // A fresh directory is used so the earlier failing path does not interfere. The bytes 0xFF 0xFE
  // are not valid UTF-8, and that is shown as an io error, not a yaml one.
  TempDir bad;
  write_file(bad / "tarv.yaml", "tarvDir: \xff\xfe\n");
  c = load_config(bad.path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "io error: " + (bad / "tarv.yaml").string() + ": stream did not contain valid UTF-8");
}

// resolve_tarv_dir gives a TarvDir: the configured tarvDir when the file loads, otherwise the
// default.
TEST(ResolveTarvDir, ConfiguredOrDefault) {
  tarv::test::ScopedEnv home("HOME", "/home/u");
  TempDir dir;
  // With no file, the result is the HOME default.
  EXPECT_EQ(resolve_tarv_dir(dir.path()).path(), std::filesystem::path("/home/u/.tarv"));

  write_file(dir / "tarv.yaml", "tarvDir: rel/state\n");
  TarvDir rel = resolve_tarv_dir(dir.path());
  EXPECT_EQ(rel.path(), std::filesystem::path("rel/state"));
  // Subpaths are joined under the configured root, here rel/state + cache/evaluate.
  EXPECT_EQ(rel.evaluate_cache_dir(), std::filesystem::path("rel/state/cache/evaluate"));

  // A broken file falls back to the default, whatever tarvDir it names.
  write_file(dir / "tarv.yaml", "tarvDir: elsewhere\nexport:\n  connection: c\n");
  // A file refused for a missing dataset is not used at all, so its tarvDir is ignored.
  EXPECT_EQ(resolve_tarv_dir(dir.path()).path(), std::filesystem::path("/home/u/.tarv"));
  write_file(dir / "tarv.yaml", "tarvDir: elsewhere\n: : [\n");
  // A YAML syntax error falls back to the default in the same way.
  EXPECT_EQ(resolve_tarv_dir(dir.path()).path(), std::filesystem::path("/home/u/.tarv"));
}

// Each accessor joins a fixed name to the root; only evaluate_cache_dir goes two levels deep.
TEST(TarvDirPaths, NamesUnderTheStateDirectory) {
  TarvDir d("/s");
  EXPECT_EQ(d.log_db(), "/s/logs.db");
  EXPECT_EQ(d.logs_dir(), "/s/logs");
  EXPECT_EQ(d.locks_dir(), "/s/locks");
  EXPECT_EQ(d.suspended_dir(), "/s/suspended");
  EXPECT_EQ(d.readiness_dir(), "/s/readiness");
  EXPECT_EQ(d.watermarks_dir(), "/s/watermarks");
  EXPECT_EQ(d.evaluate_cache_dir(), "/s/cache/evaluate");
  EXPECT_EQ(d.config_file(), "/s/config.yaml");
}

// Without HOME (unset or empty) the user database's home directory is
// used; without that too, ".tarv" relative to the working directory.
// Checked in a child process so this process's environment stays intact.
TEST(DefaultTarvDirDeathTest, WithoutHomeUsesTheUserDatabase) {
  // The threadsafe style runs the statement in a freshly started child, so setenv and unsetenv
  // there leave this process's HOME alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent computes the expected value by the same rule: the passwd home directory if it is
  // non-empty, else a relative ".tarv".
  std::filesystem::path expected(".tarv");
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0])
    expected = std::filesystem::path(pw->pw_dir) / ".tarv";
  // nullptr stands for an unset HOME, and "" for one that is set but empty.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    // Assertion failures inside the child would not reach the parent, so the result travels as the
    // exit code through _Exit.
    EXPECT_EXIT(
        {
          if (home)
            setenv("HOME", home, 1);
          else
            unsetenv("HOME");
          TempDir dir;
          bool ok = TarvConfig::default_tarv_dir() == expected &&
                    resolve_tarv_dir(dir.path()).path() == expected;
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace config_load_test
