// The object-store back end against the in-memory S3 fake.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/async/runtime.hpp"
#include "runtime/log/event.hpp"
#include "runtime/platform/objectstore/s3.hpp"
#include "runtime/storage/lock_info.hpp"
#include "runtime/storage/remote_key.hpp"
#include "runtime/storage/remote_store.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"

namespace os = tarv::platform::objectstore;
using tarv::config::BackendConfig;
using tarv::storage::StorageError;
using tarv::test::HttpsFake;
using tarv::test::ScopedEnv;

namespace {

const std::string kHost = "bkt.s3.eu-west-1.amazonaws.com";

BackendConfig s3_config(std::optional<std::string> prefix = "team/a/") {
  BackendConfig c;
  c.type = "s3";
  c.bucket = "bkt";
  c.region = "eu-west-1";
  c.prefix = std::move(prefix);
  return c;
}

class RemoteStoreTest : public ::testing::Test {
 protected:
  HttpsFake fake{{kHost}, "object_store_fake.py"};
  ScopedEnv key{"AWS_ACCESS_KEY_ID", "AKIDFAKE"};
  ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", "fake-secret"};
  ScopedEnv token{"AWS_SESSION_TOKEN", "session-1"};
  ScopedEnv endpoint{"AWS_ENDPOINT_URL", std::nullopt};
  ScopedEnv endpoint_s3{"AWS_ENDPOINT_URL_S3", std::nullopt};

  std::shared_ptr<tarv::storage::RemoteObjectStore> store(std::optional<std::string> prefix = "team/a/") {
    auto s = tarv::storage::create_remote_store(s3_config(std::move(prefix)));
    if (!s) throw std::runtime_error(s.error().display());
    return *s;
  }
  std::shared_ptr<os::S3Client> client() {
    auto settings = os::S3Settings::from_env();
    settings.bucket = "bkt";
    settings.region = "eu-west-1";
    return *os::S3Client::create(settings);
  }
  std::string body(const std::string& key) {
    auto obj = client()->get(key);
    return obj ? obj->body : "<missing>";
  }
};

// The upload's key, or "error: " and the error's text.
tarv::async::Task<std::string> upload(std::shared_ptr<tarv::storage::RemoteObjectStore> s, std::filesystem::path path,
                                      std::string key) {
  auto r = co_await tarv::storage::RemoteObjectStore::upload_file(s, path, key);
  co_return r ? *r : "error: " + r.error().display();
}

}  // namespace

TEST(RemoteKey, PrefixesAndEncoding) {
  using tarv::storage::remote::make_key;
  for (std::string p : {"team/a", "team/a/", "/team/a", "team//a"}) EXPECT_EQ(make_key(p, "locks/x.lock"), "team/a/locks/x.lock");
  EXPECT_EQ(make_key(std::string(""), "locks/x.lock"), "locks/x.lock");
  EXPECT_EQ(make_key(std::nullopt, "locks/x.lock"), "locks/x.lock");
  EXPECT_EQ(make_key(std::string("./.."), "a b/~x%?\x7f\xc3\xa9"), "%2E/%2E%2E/a b/%7Ex%25%3F%7F%C3%A9");
  EXPECT_EQ(tarv::storage::remote::decode_segment("%7Ex%25%3F%C3%A9%zz%4"), "~x%?\xc3\xa9%zz%4");
}

TEST(RemoteStoreConfig, Errors) {
  ScopedEnv key{"AWS_ACCESS_KEY_ID", "AKIDFAKE"};
  ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", "fake-secret"};
  struct Case {
    std::string type;
    std::optional<std::string> bucket, region;
    std::string message;
  } cases[] = {
      {"local", std::nullopt, std::nullopt, "I/O error: backend.bucket is required for remote backends"},
      {"local", "b", std::nullopt, "I/O error: unknown backend type: local"},
      {"S3", "b", "r", "I/O error: unknown backend type: S3"},
      {"s3", "b", std::nullopt, "I/O error: backend.region is required for s3 backend"},
  };
  for (const auto& c : cases) {
    BackendConfig cfg;
    cfg.type = c.type;
    cfg.bucket = c.bucket;
    cfg.region = c.region;
    auto s = tarv::storage::create_remote_store(cfg);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().code, StorageError::Code::Io);
    EXPECT_EQ(s.error().display(), c.message);
  }
  ScopedEnv no_key{"AWS_ACCESS_KEY_ID", std::nullopt};
  auto s = tarv::storage::create_remote_store(s3_config());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().display().find("AWS_ACCESS_KEY_ID"), std::string::npos);
  auto ok = tarv::storage::RemoteObjectStore(std::string("p"), nullptr).debug_text();
  EXPECT_EQ(ok, "RemoteObjectStore { prefix: Some(\"p\") }");
}

TEST_F(RemoteStoreTest, ClientOperationsAreSignedAndReportOutcomes) {
  auto c = client();
  EXPECT_EQ(c->create("k/a", "1").value(), true);
  EXPECT_EQ(c->create("k/a", "2").value(), false);
  auto obj = c->get("k/a").value();
  EXPECT_EQ(obj.body, "1");
  EXPECT_EQ(c->get("k/none").error().code, os::ObjectError::Code::NotFound);
  EXPECT_TRUE(c->exists("k/a").value());
  EXPECT_FALSE(c->exists("k/none").value());
  ASSERT_TRUE(c->put("k/a", "3"));
  EXPECT_EQ(c->remove("k/a", obj.version).error().code, os::ObjectError::Code::Changed);
  EXPECT_TRUE(c->remove("k/a", c->get("k/a")->version));
  EXPECT_FALSE(c->exists("k/a").value());
  // Listing walks all pages and stays on one level.
  for (std::string k : {"d/1", "d/2", "d/3", "d/4", "d/5", "d/sub/6", "e/7"}) ASSERT_TRUE(c->put(k, "x"));
  EXPECT_EQ(c->list("d/").value(), (std::vector<std::string>{"d/1", "d/2", "d/3", "d/4", "d/5"}));
  auto reqs = fake.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["headers"]["x-amz-security-token"], "session-1");
  EXPECT_EQ(reqs[0]["headers"]["if-none-match"], "*");
}

TEST_F(RemoteStoreTest, CustomEndpointUsesPathStyle) {
  ScopedEnv ep{"AWS_ENDPOINT_URL", fake.base_url() + "/"};
  auto s = store();
  ASSERT_TRUE(s->acquire("x", 60, "e1").value());
  auto reqs = fake.requests();
  EXPECT_EQ(reqs.back()["path"], "/bkt/team/a/locks/x.lock");
  EXPECT_EQ(reqs.back()["host"], "localhost");
}

TEST_F(RemoteStoreTest, WrongSecretIsRefused) {
  ScopedEnv bad{"AWS_SECRET_ACCESS_KEY", "wrong"};
  auto r = store()->acquire("x", 60, "e1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("403 Forbidden: SignatureDoesNotMatch"), std::string::npos) << r.error().display();
}

TEST_F(RemoteStoreTest, AcquireAndRelease) {
  auto s = store();
  ASSERT_TRUE(s->acquire("x", 60, "e1").value());
  auto record = tarv::storage::read_lock_info(body("team/a/locks/x.lock")).value();
  EXPECT_EQ(record.execution_id, "e1");
  EXPECT_EQ(body("team/a/locks/x.lock"), tarv::storage::to_compact_json(record).value());
  EXPECT_FALSE(s->acquire("x", 60, "e1").value());
  EXPECT_FALSE(s->acquire("x", 60, "e2").value());

  tarv::log::Capture capture;
  ASSERT_TRUE(s->release("x", "e2"));  // not the owner: left in place
  EXPECT_EQ(capture.find(tarv::log::Level::Warn, "lock not released: it belongs to another execution").size(), 1u);
  EXPECT_NE(body("team/a/locks/x.lock"), "<missing>");
  ASSERT_TRUE(s->release("x", "e1"));
  EXPECT_EQ(body("team/a/locks/x.lock"), "<missing>");
  EXPECT_TRUE(s->release("x", "e1"));  // missing: success
}

TEST_F(RemoteStoreTest, StaleLocksAreTakenOver) {
  auto s = store();
  auto c = client();
  ASSERT_TRUE(c->put("team/a/locks/expired.lock", R"({"execution_id":"old","acquired_at_epoch_secs":1,"ttl_secs":1})"));
  ASSERT_TRUE(c->put("team/a/locks/junk.lock", "not a lock"));
  ASSERT_TRUE(c->put("team/a/locks/valid.lock", R"({"execution_id":"v","acquired_at_epoch_secs":1,"ttl_secs":18446744073709551615})"));
  EXPECT_TRUE(s->acquire("expired", 60, "new").value());
  EXPECT_EQ(tarv::storage::read_lock_info(body("team/a/locks/expired.lock"))->execution_id, "new");
  EXPECT_TRUE(s->acquire("junk", 60, "new").value());
  EXPECT_FALSE(s->acquire("valid", 60, "new").value());
}

TEST_F(RemoteStoreTest, ManyAcquirersOneWinner) {
  auto s = store();
  ASSERT_TRUE(client()->put("team/a/locks/stale.lock", R"({"execution_id":"old","acquired_at_epoch_secs":1,"ttl_secs":1})"));
  for (std::string name : {"fresh", "stale"}) {
    std::atomic<int> winners{0}, errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto r = s->acquire(name, 60, "e" + std::to_string(i));
        if (!r) ++errors;
        else if (*r) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1) << name;
    EXPECT_EQ(errors.load(), 0) << name;
  }
}

TEST_F(RemoteStoreTest, InvalidNamesSendNothing) {
  auto s = store();
  EXPECT_EQ(s->acquire("..", 60, "e").error().code, StorageError::Code::InvalidFilename);
  EXPECT_EQ(s->release("a/b", "e").error().code, StorageError::Code::InvalidFilename);
  EXPECT_EQ(s->exists("").error().code, StorageError::Code::InvalidFilename);
  EXPECT_TRUE(fake.requests().empty());
  auto w = s->write_all({{"..", true}, {"-first", true}, {"z", false}});
  EXPECT_EQ(w.error().code, StorageError::Code::InvalidFilename);
  EXPECT_EQ(body("team/a/readiness/-first.json"), "true");
  EXPECT_EQ(body("team/a/readiness/z.json"), "<missing>");
}

TEST_F(RemoteStoreTest, ReadinessRoundTripWithEncodedNames) {
  auto s = store();
  ASSERT_TRUE(s->write_all({{"a", true}, {"b", false}, {"we?ird~", true}, {"c", true}}));
  auto c = client();
  for (std::string k : {"team/a/readiness/x.txt", "team/a/readiness/.json", "team/a/readiness/sub/y.json"})
    ASSERT_TRUE(c->put(k, "true"));
  ASSERT_TRUE(c->put("team/a/readiness/yes.json", "yes"));
  ASSERT_TRUE(c->put("team/a/readiness/broken.json", "true"));
  fake.script({{{"method", "GET"}, {"path", "/team/a/readiness/broken.json"}, {"responses", {{{"status", 500}}}}}});
  tarv::log::Capture capture;
  auto all = s->read_all().value();
  EXPECT_EQ(all, (std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", true}, {"we?ird~", true}}));
  auto warns = capture.find(tarv::log::Level::Warn, "failed to read readiness entry");
  ASSERT_EQ(warns.size(), 1u);
}

TEST_F(RemoteStoreTest, Suspensions) {
  auto s = store();
  tarv::serve::SuspendedInfo info;
  info.asset_name = "orders";
  info.reason = "too many failures";
  info.suspended_at = "2026-01-02T03:04:05Z";
  EXPECT_FALSE(s->exists("orders").value());
  EXPECT_FALSE(s->read("orders").value().has_value());
  EXPECT_TRUE(s->remove("orders"));
  ASSERT_TRUE(s->write(info));
  EXPECT_EQ(body("team/a/suspended/orders.json"), tarv::serve::to_compact_json(info).value());
  EXPECT_TRUE(s->exists("orders").value());
  EXPECT_EQ(s->read("orders").value(), info);
  ASSERT_TRUE(s->remove("orders"));
  EXPECT_FALSE(s->exists("orders").value());
  ASSERT_TRUE(client()->put("team/a/suspended/bad.json", "{}"));
  EXPECT_EQ(s->read("bad").error().code, StorageError::Code::Serde);
}

TEST_F(RemoteStoreTest, ServerFailuresBecomeIoErrors) {
  auto s = store();
  fake.script({{{"method", "PUT"}, {"responses", {{{"status", 500}, {"body", "<Error><Code>InternalError</Code></Error>"}}}}}});
  auto r = s->acquire("x", 60, "e");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StorageError::Code::Io);
  EXPECT_NE(r.error().display().find("500 Internal Server Error: InternalError"), std::string::npos) << r.error().display();
  fake.script({{{"method", "PUT"}, {"responses", {{{"status", 409}}}}}});
  // A conflicting create reads as "exists"; the lock then is not there.
  EXPECT_FALSE(s->acquire("y", 60, "e").value());
}

TEST_F(RemoteStoreTest, UploadFile) {
  auto s = store();
  tarv::test::TempDir dir;
  tarv::test::write_file(dir.path() / "out.jsonl", "line\n");
  auto key = tarv::async::shared_runtime().block_on(upload(s, dir.path() / "out.jsonl", "logs/run 1/out.jsonl"));
  EXPECT_EQ(key, "team/a/logs/run 1/out.jsonl");
  EXPECT_EQ(body("team/a/logs/run 1/out.jsonl"), "line\n");
  auto missing = tarv::async::shared_runtime().block_on(upload(s, dir.path() / "none", "x"));
  EXPECT_EQ(missing.rfind("error: I/O error: ", 0), 0u) << missing;
}
