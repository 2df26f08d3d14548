// Stage output files uploaded by the export, against the object-store
// fake (S3), with the rows written to the DuckDB stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/export/uploads.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/platform/objectstore/s3.hpp"
#include "runtime/storage/remote_store.hpp"
#include "support/env.hpp"
#include "support/export_logs.hpp"
#include "support/https_fake.hpp"

namespace export_uploads_test {

namespace os = tarv::platform::objectstore;
using tarv::exporting::ExportResult;
using tarv::exporting::ExportTable;
using tarv::test::ScopedEnv;
using tarv::test::write_file;

namespace {

// The virtual-hosted S3 name for bucket bkt in eu-west-1, which the HTTPS fake answers for.
const std::string kS3Host = "bkt.s3.eu-west-1.amazonaws.com";

class ExportUploads : public ::testing::Test {
 protected:
  tarv::test::ExportFixture fx;
  tarv::test::HttpsFake fake{{kS3Host}, "object_store_fake.py"};
  // Fake credentials let the client sign requests. The session token and endpoint overrides are
  // cleared, so no value from the environment sends requests anywhere but kS3Host.
  ScopedEnv key{"AWS_ACCESS_KEY_ID", "AKIDFAKE"};
  ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", "fake-secret"};
  ScopedEnv token{"AWS_SESSION_TOKEN", std::nullopt};
  ScopedEnv endpoint{"AWS_ENDPOINT_URL", std::nullopt};
  ScopedEnv endpoint_s3{"AWS_ENDPOINT_URL_S3", std::nullopt};

  // Builds the store the export uploads through, with an optional prefix put in front of every key
  // (the first test checks "team/").
  std::shared_ptr<tarv::storage::RemoteObjectStore> store(std::optional<std::string> prefix) {
    tarv::config::BackendConfig c;
    c.type = "s3";
    c.bucket = "bkt";
    c.region = "eu-west-1";
    c.prefix = std::move(prefix);
    auto s = tarv::storage::create_remote_store(c);
    if (!s) throw std::runtime_error(s.error().display());
    return *s;
  }
  // Reads the object through a separate client that has no prefix, so callers pass the full key.
  // It returns "<missing>" when the get fails.
  std::string object(const std::string& key) {
    auto settings = os::S3Settings::from_env();
    settings.bucket = "bkt";
    settings.region = "eu-west-1";
    auto client = *os::S3Client::create(settings);
    auto obj = client->get(key);
    return obj ? obj->body : "<missing>";
  }
  // Counts every PUT the fake has recorded so far, so callers compare before and after.
  std::size_t puts() const {
    std::size_t n = 0;
    for (auto& r : fake.requests()) n += r["method"] == "PUT";
    return n;
  }
  std::vector<ExportResult> run(std::shared_ptr<tarv::storage::RemoteObjectStore> s,
                                std::vector<ExportTable> tables = {ExportTable::SyncLogs}) {
    return tarv::test::run_task(tarv::exporting::export_all(fx.inputs(&fx.duckdb, "main", std::move(s)), tables));
  }
};

}  // namespace

// The key is "logs/" followed by the path with at most one leading slash removed. "/home/..."
// loses its slash, a relative path keeps everything, and "//x" keeps one slash.
TEST(ExportUploadKeys, LogsFollowedByThePathWithoutOneLeadingSlash) {
  EXPECT_EQ(tarv::exporting::upload_key_text("/home/u/.tarv/logs/a/x_run.stdout"), "logs/home/u/.tarv/logs/a/x_run.stdout");
  EXPECT_EQ(tarv::exporting::upload_key_text("rel/x.stderr"), "logs/rel/x.stderr");
  EXPECT_EQ(tarv::exporting::upload_key_text("//x"), "logs//x");
}

TEST_F(ExportUploads, FilesUploadedOnceAndRowsNameTheObjects) {
  // Runs once with the prefix "team" and once without. Each round cleans up after itself.
  for (std::optional<std::string> prefix : {std::optional<std::string>("team"), std::optional<std::string>()}) {
    SCOPED_TRACE(prefix ? *prefix : "no prefix");
    const std::string out = (fx.dir / "logs" / "a" / "x1_run.stdout").string();
    const std::string gone = (fx.dir / "logs" / "a" / "x1_run.stderr").string();
    write_file(out, "hello\n");
    fx.add_sync("x1", out, gone);
    // Both rows name the same stdout file, so the test can see that it is uploaded only once.
    fx.add_sync("x2", out, "");  // the same file named again
    const std::size_t before = puts();
    // The watermarks are removed so that this round exports every row again.
    std::filesystem::remove_all(fx.watermarks());

    EXPECT_EQ(run(store(prefix)), (std::vector<ExportResult>{{"sync_logs", 2}}));
    // For out "/.../x1_run.stdout", the key is "team/logs/.../x1_run.stdout" with the prefix and
    // "logs/.../x1_run.stdout" without it.
    const std::string key = (prefix ? *prefix + "/" : "") + "logs/" + out.substr(1);
    EXPECT_EQ(object(key), "hello\n");
    // One PUT covers both rows, and the stderr file, which was never written, causes none.
    EXPECT_EQ(puts() - before, 1u);
    // The warehouse rows hold the object key instead of the local path.
    EXPECT_EQ(fx.warehouse("SELECT stdout_path FROM main.sync_logs WHERE execution_id = 'x1'"), key);
    EXPECT_EQ(fx.warehouse("SELECT stdout_path FROM main.sync_logs WHERE execution_id = 'x2'"), key);
    // The deleted file was skipped and keeps its local path.
    EXPECT_EQ(fx.warehouse("SELECT stderr_path FROM main.sync_logs WHERE execution_id = 'x1'"), gone);
    // Clears this round's log rows and drops the warehouse table, so the next round starts from
    // nothing.
    fx.exec("DELETE FROM sync_logs");
    auto dropped = tarv::test::run_task(fx.duckdb.execute_sql("DROP TABLE main.sync_logs"));
    ASSERT_TRUE(dropped);
  }
}

// A row can name any path; only files inside the logs directory go to the
// bucket, whatever way the path leads out of it.
TEST_F(ExportUploads, PathsOutsideTheLogsDirectoryAreNotUploaded) {
  const std::filesystem::path secret = fx.dir / "key.pem";
  write_file(secret, "PRIVATE KEY");
  std::filesystem::create_directories(fx.dir / "logs" / "a");
  // The link lies inside the logs directory but points at the file outside it.
  std::filesystem::create_symlink(secret, fx.dir / "logs" / "a" / "link.stdout");
  const std::string inside = (fx.dir / "logs" / "a" / "ok.stdout").string();
  write_file(inside, "fine");
  const std::string outside[] = {
      secret.string(),                                        // elsewhere
      (fx.dir / "logs" / ".." / "key.pem").string(),          // out through ".."
      (fx.dir / "logs" / "a" / "link.stdout").string(),       // out through a link
      (fx.dir / "logs").string(),                             // the directory itself
  };
  fx.add_sync("x0", inside, "");
  // Row x0 names the file inside the logs directory, and rows x1 to x4 each name one outside path.
  for (std::size_t i = 0; i < std::size(outside); ++i) fx.add_sync("x" + std::to_string(i + 1), outside[i], "");
  tarv::log::Capture capture;
  EXPECT_EQ(run(store(std::nullopt)), (std::vector<ExportResult>{{"sync_logs", 5}}));
  // Only the file inside the logs directory is uploaded.
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(object("logs/" + inside.substr(1)), "fine");
  auto warnings = capture.find(tarv::log::Level::Warn, "export: stage output outside the logs directory, not uploaded");
  ASSERT_EQ(warnings.size(), std::size(outside));
  for (std::size_t i = 0; i < std::size(outside); ++i) {
    // The rowid is i + 2 because x0 took rowid 1.
    EXPECT_EQ(warnings[i].fields[0].value, std::to_string(i + 2));  // the row's rowid
    EXPECT_EQ(warnings[i].fields[1].value, "stdout_path");
    EXPECT_EQ(warnings[i].fields[2].value, outside[i]);
    // Outside paths are loaded into the warehouse unchanged.
    EXPECT_EQ(fx.warehouse("SELECT stdout_path FROM main.sync_logs WHERE execution_id = 'x" + std::to_string(i + 1) + "'"),
              outside[i]);
  }
}

TEST_F(ExportUploads, AFailingUploadFailsOnlySyncLogs) {
  const std::string out = (fx.dir / "logs" / "x_run.stdout").string();
  write_file(out, "x");
  fx.add_sync("x1", out, "");
  fx.add_evaluations(1, 2);
  // The fake answers the next PUT with status 500 and the body "boom".
  nlohmann::json failing = {{"method", "PUT"},
                            {"responses", nlohmann::json::array({nlohmann::json{{"status", 500}, {"body", "boom"}}})}};
  fake.script({failing});
  tarv::log::Capture capture;
  // An empty table list exports all three tables. sync_logs reports -1 for its failure, while the
  // other tables still export.
  EXPECT_EQ(run(store("team"), {}),
            (std::vector<ExportResult>{{"evaluate_logs", 2}, {"sync_logs", -1}, {"sync_evaluations", 0}}));
  auto warnings = capture.find(tarv::log::Level::Warn, "failed to export");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].value, "sync_logs");
  // The upload error arrives wrapped twice in the "I/O error: " prefix.
  EXPECT_EQ(warnings[0].fields[1].value.rfind("I/O error: I/O error: upload failed: ", 0), 0u)
      << warnings[0].fields[1].value;
  // Nothing of sync_logs was loaded and its watermark stays.
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE '%sync_logs'"), 0);
  // With no watermark written, the next export retries the same rows.
  EXPECT_FALSE(std::filesystem::exists(fx.watermarks() / "sync_logs.json"));
}

}  // namespace export_uploads_test
