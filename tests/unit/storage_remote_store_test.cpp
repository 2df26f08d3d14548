// The object-store back end against the in-memory object-store fake,
// over S3 and over GCS.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/platform/http/url.hpp"
#include "runtime/platform/objectstore/gcs.hpp"
#include "runtime/platform/objectstore/s3.hpp"
#include "runtime/storage/lock_info.hpp"
#include "runtime/storage/remote_key.hpp"
#include "runtime/storage/remote_store.hpp"
#include "runtime/util/outside_text.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"
#include "support/test_keys.hpp"

namespace storage_remote_store_test {

namespace os = tarv::platform::objectstore;
using tarv::config::BackendConfig;
using tarv::storage::StorageError;
using tarv::test::HttpsFake;
using tarv::test::ScopedEnv;

namespace {

// The hosts the fake answers for: the S3 bucket host, the GCS API host and the Google token
// endpoint.
const std::string kS3Host = "bkt.s3.eu-west-1.amazonaws.com";
const std::string kGcsHost = "storage.googleapis.com";
const std::string kOAuthHost = "oauth2.googleapis.com";

enum class Protocol { S3, Gcs };

// Gives the parameterized tests names ending in /S3 or /GCS.
std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info) {
  return info.param == Protocol::S3 ? "S3" : "GCS";
}

// Region is set only for S3, since only S3 needs it; the default prefix makes the store's keys
// begin with "team/a/".
BackendConfig backend(Protocol p, std::optional<std::string> prefix = "team/a/") {
  BackendConfig c;
  c.type = p == Protocol::S3 ? "s3" : "gcs";
  c.bucket = "bkt";
  if (p == Protocol::S3) c.region = "eu-west-1";
  c.prefix = std::move(prefix);
  return c;
}

// application_default_credentials.json of the fake's authorized user.
std::string authorized_user_file() {
  // The credentials the fake accepts for the OAuth refresh grant.
  return nlohmann::json{{"type", "authorized_user"},
                        {"client_id", "fake-client-id"},
                        {"client_secret", "fake-client-secret"},
                        {"refresh_token", "fake-refresh-token"}}
      .dump();
}

// One fake serving both protocols and the Google token endpoint, with the
// credentials of both in the environment.
class RemoteStoreFixture : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir exists before adc's initializer calls write(), and
  // the fake and the environment are ready before any test body runs.
  explicit RemoteStoreFixture(Protocol p) : protocol_(p) {}

  tarv::test::TempDir dir;
  HttpsFake fake{{kS3Host, kGcsHost, kOAuthHost}, "object_store_fake.py"};
  ScopedEnv key{"AWS_ACCESS_KEY_ID", "AKIDFAKE"};
  ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", "fake-secret"};
  ScopedEnv token{"AWS_SESSION_TOKEN", "session-1"};
  // Both endpoint overrides are unset, so clients go to the standard hosts, which the fake serves.
  ScopedEnv endpoint{"AWS_ENDPOINT_URL", std::nullopt};
  ScopedEnv endpoint_s3{"AWS_ENDPOINT_URL_S3", std::nullopt};
  ScopedEnv adc{"GOOGLE_APPLICATION_CREDENTIALS", write("adc.json", authorized_user_file())};

  Protocol protocol() const { return protocol_; }

  std::string write(const std::string& name, const std::string& text) {
    tarv::test::write_file(dir.path() / name, text);
    return (dir.path() / name).string();
  }

  // Failure to build a store throws, so tests can use the pointer directly.
  std::shared_ptr<tarv::storage::RemoteObjectStore> store(std::optional<std::string> prefix = "team/a/") {
    auto s = tarv::storage::create_remote_store(backend(protocol_, std::move(prefix)));
    if (!s) throw std::runtime_error(s.error().display());
    return *s;
  }
  // A client of the bucket, to seed and inspect objects.
  std::shared_ptr<os::Client> client(os::ListBounds bounds = {}) {
    if (protocol_ == Protocol::S3) {
      auto settings = os::S3Settings::from_env();
      settings.bucket = "bkt";
      settings.region = "eu-west-1";
      settings.list_bounds = bounds;
      return *os::S3Client::create(settings);
    }
    auto settings = os::GcsSettings::defaults();
    settings.bucket = "bkt";
    settings.list_bounds = bounds;
    return *os::GcsClient::create(settings);
  }
  // The request path of a listing, as a scripted route matches it.
  std::string listing_path() const { return protocol_ == Protocol::S3 ? "/" : "/storage/v1/b/bkt/o"; }
  // Listings are answered in `mode` (see object_store_fake.py).
  void script_listings(nlohmann::json answer) {
    // Listing answers are scripted again in each step of a test, and an empty script further on
    // brings back plain listings.
    fake.script({{{"host", store_host()}, {"method", "GET"}, {"path", listing_path()}, {"responses", {answer}}}});
  }
  std::size_t listing_requests() const {
    std::size_t n = 0;
    // Counts only GETs of the listing path, so object reads are not counted.
    for (auto& r : store_requests()) n += r["method"] == "GET" && r["path_only"] == listing_path();
    return n;
  }
  std::string body(const std::string& key) {
    auto obj = client()->get(key);
    // Any failure to get the object reads as "<missing>", not only a missing key.
    return obj ? obj->body : "<missing>";
  }
  // The request path of the object `key`, as a scripted route matches it.
  std::string object_path(const std::string& key) const {
    if (protocol_ == Protocol::S3) return "/" + key;
    // On GCS the object name is percent-encoded into one path segment; the S3 key goes into the
    // path as it is.
    return "/storage/v1/b/bkt/o/" + tarv::platform::http::percent_encode(key);
  }
  // The host, and the method of create-only and overwriting puts, as a
  // scripted route matches them.
  std::string store_host() const { return protocol_ == Protocol::S3 ? kS3Host : kGcsHost; }
  // S3 creates an object with PUT and GCS with an upload POST, so failures of writes are scripted
  // by this method.
  std::string put_method() const { return protocol_ == Protocol::S3 ? "PUT" : "POST"; }
  // The recorded requests to the object store itself.
  std::vector<nlohmann::json> store_requests() const {
    std::vector<nlohmann::json> out;
    for (auto& r : fake.requests()) {
      // Requests to the token endpoint are left out, so counts and "first request" refer to
      // object-store calls only.
      if (r["host"] != kOAuthHost) out.push_back(r);
    }
    return out;
  }
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (auto& r : fake.requests()) n += r["host"] == kOAuthHost;
    return n;
  }

 private:
  Protocol protocol_;
};

// The tests that hold for both protocols.
class RemoteStoreTest : public RemoteStoreFixture, public ::testing::WithParamInterface<Protocol> {
 protected:
  // GetParam() already works in the constructor, so the fixture gets its protocol before any
  // member is used.
  RemoteStoreTest() : RemoteStoreFixture(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Protocols, RemoteStoreTest, ::testing::Values(Protocol::S3, Protocol::Gcs), protocol_name);

class S3StoreTest : public RemoteStoreFixture {
 protected:
  S3StoreTest() : RemoteStoreFixture(Protocol::S3) {}
};

class GcsStoreTest : public RemoteStoreFixture {
 protected:
  GcsStoreTest() : RemoteStoreFixture(Protocol::Gcs) {}
};

// The upload's key, or "error: " and the error's text.
tarv::async::Task<std::string> upload(std::shared_ptr<tarv::storage::RemoteObjectStore> s, std::filesystem::path path,
                                      std::string key) {
  // upload_file takes the store's shared pointer; its result is the full key written, with the
  // prefix.
  auto r = co_await tarv::storage::RemoteObjectStore::upload_file(s, path, key);
  co_return r ? *r : "error: " + r.error().display();
}

}  // namespace

TEST(RemoteKey, PrefixesAndEncoding) {
  using tarv::storage::remote::make_key;
  // Leading, trailing and doubled slashes in the prefix all give the same "team/a/" in front of
  // the key.
  for (std::string p : {"team/a", "team/a/", "/team/a", "team//a"}) EXPECT_EQ(make_key(p, "locks/x.lock"), "team/a/locks/x.lock");
  EXPECT_EQ(make_key(std::string(""), "locks/x.lock"), "locks/x.lock");
  EXPECT_EQ(make_key(std::nullopt, "locks/x.lock"), "locks/x.lock");
  // Dot segments are encoded as %2E, so "." and ".." never reach the store as path segments; %, ~,
  // ? and bytes outside printable ASCII are encoded while the space stays.
  EXPECT_EQ(make_key(std::string("./.."), "a b/~x%?\x7f\xc3\xa9"), "%2E/%2E%2E/a b/%7Ex%25%3F%7F%C3%A9");
  // Decoding undoes valid escapes and leaves malformed ones, such as "%zz" and a trailing "%4", as
  // they are.
  EXPECT_EQ(tarv::storage::remote::decode_segment("%7Ex%25%3F%C3%A9%zz%4"), "~x%?\xc3\xa9%zz%4");
}

// The bucket is checked before the type, type names are case-sensitive, and only "s3" requires a
// region.
TEST(RemoteStoreConfig, Errors) {
  ScopedEnv key{"AWS_ACCESS_KEY_ID", "AKIDFAKE"};
  ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", "fake-secret"};
  struct Case {
    std::string type;
    std::optional<std::string> bucket, region;
    std::string message;
  } cases[] = {
      {"local", std::nullopt, std::nullopt, "I/O error: backend.bucket is required for remote backends"},
      {"gcs", std::nullopt, std::nullopt, "I/O error: backend.bucket is required for remote backends"},
      {"local", "b", std::nullopt, "I/O error: unknown backend type: local"},
      {"S3", "b", "r", "I/O error: unknown backend type: S3"},
      {"GCS", "b", std::nullopt, "I/O error: unknown backend type: GCS"},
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
  // Without the access key variable, the error names it.
  ScopedEnv no_key{"AWS_ACCESS_KEY_ID", std::nullopt};
  auto s = tarv::storage::create_remote_store(backend(Protocol::S3));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().display().find("AWS_ACCESS_KEY_ID"), std::string::npos);
  // A store over no client still gives its debug text, with the prefix shown as Some("p").
  auto ok = tarv::storage::RemoteObjectStore(std::string("p"), nullptr).debug_text();
  EXPECT_EQ(ok, "RemoteObjectStore { prefix: Some(\"p\") }");
}

// GCS credentials come from GOOGLE_APPLICATION_CREDENTIALS, or else from the application-default
// file under HOME.
TEST(RemoteStoreConfig, GcsCredentialsFiles) {
  tarv::test::TempDir dir;
  tarv::test::write_file(dir.path() / "bad.json", R"({"type": "external_account"})");
  tarv::test::write_file(dir.path() / ".config/gcloud/application_default_credentials.json", authorized_user_file());
  ScopedEnv home{"HOME", dir.path().string()};
  struct Case {
    std::optional<std::string> variable;
    std::string error;  // "" when the store is built
  } cases[] = {
      {std::nullopt, ""},  // the application-default file under the home directory
      {(dir.path() / ".config/gcloud/application_default_credentials.json").string(), ""},
      {(dir.path() / "none.json").string(), "I/O error: cannot read Google credentials file " +
                                                (dir.path() / "none.json").string() + ": No such file or directory"},
      {(dir.path() / "bad.json").string(), "I/O error: cannot parse Google credentials file " +
                                               (dir.path() / "bad.json").string() + ": unknown variant"},
  };
  for (const auto& c : cases) {
    ScopedEnv adc{"GOOGLE_APPLICATION_CREDENTIALS", c.variable};
    auto s = tarv::storage::create_remote_store(backend(Protocol::Gcs));  // no region needed
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().display();
    } else {
      ASSERT_FALSE(s) << c.error;
      // Only the start of the error is compared, since the system text may go on after it.
      EXPECT_EQ(s.error().display().rfind(c.error, 0), 0u) << s.error().display();
    }
  }
  // With neither the variable nor the home file, the error must name the variable.
  ScopedEnv other_home{"HOME", (dir.path() / "nowhere").string()};
  ScopedEnv adc{"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt};
  auto s = tarv::storage::create_remote_store(backend(Protocol::Gcs));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().display().find("GOOGLE_APPLICATION_CREDENTIALS"), std::string::npos) << s.error().display();
}

// create reports whether it made the object, and remove with an older version fails as Changed
// while the current version removes.
TEST_P(RemoteStoreTest, ClientOperationsReportOutcomes) {
  auto c = client();
  EXPECT_EQ(c->create("k/a", "1").value(), true);
  EXPECT_EQ(c->create("k/a", "2").value(), false);
  auto obj = c->get("k/a").value();
  EXPECT_EQ(obj.body, "1");
  EXPECT_FALSE(obj.version.empty());
  EXPECT_EQ(c->get("k/none").error().code, os::ObjectError::Code::NotFound);
  EXPECT_TRUE(c->exists("k/a").value());
  EXPECT_FALSE(c->exists("k/none").value());
  ASSERT_TRUE(c->put("k/a", "3"));
  EXPECT_EQ(c->remove("k/a", obj.version).error().code, os::ObjectError::Code::Changed);
  EXPECT_TRUE(c->remove("k/a", c->get("k/a")->version));
  EXPECT_FALSE(c->exists("k/a").value());
  auto gone = c->remove("k/a", std::nullopt);  // S3 answers 204 also for a missing key
  EXPECT_TRUE(gone || gone.error().code == os::ObjectError::Code::NotFound) << gone.error().display();
  // Bytes come back as they went, whatever they are.
  std::string binary("\0\xff\x80 x\r\n", 7);
  ASSERT_TRUE(c->put("k/bin", binary));
  EXPECT_EQ(c->get("k/bin")->body, binary);
  // Listing walks all pages (the fake's hold two keys) and stays on one level.
  for (std::string k : {"d/1", "d/2", "d/3", "d/4", "d/5", "d/sub/6", "e/7"}) ASSERT_TRUE(c->put(k, "x"));
  // "d/sub/6" and "e/7" stay out: the listing stays on one level of "d/"; five keys at two per
  // page need three pages.
  EXPECT_EQ(c->list("d/").value(), (std::vector<std::string>{"d/1", "d/2", "d/3", "d/4", "d/5"}));
  EXPECT_EQ(c->list("none/").value(), std::vector<std::string>{});

  // The first object request is the create of "k/a", which must be create-only on both protocols.
  auto first = store_requests().at(0);
  if (protocol() == Protocol::S3) {
    EXPECT_EQ(first["headers"]["x-amz-security-token"], "session-1");
    EXPECT_EQ(first["headers"]["if-none-match"], "*");
  } else {
    EXPECT_EQ(first["method"], "POST");
    EXPECT_EQ(first["path_only"], "/upload/storage/v1/b/bkt/o");
    // ifGenerationMatch=0 makes the GCS upload fail if the object exists.
    EXPECT_EQ(first["query"], (nlohmann::json{{"uploadType", {"media"}}, {"name", {"k/a"}}, {"ifGenerationMatch", {"0"}}}));
    EXPECT_EQ(first["headers"]["authorization"], "Bearer ya29.fake-1");
    // One token for all object requests of this test.
    EXPECT_EQ(token_requests(), 1u);  // one token serves every request
  }
}

// With a custom endpoint the bucket moves into the path and the host is the endpoint's own.
TEST_F(S3StoreTest, CustomEndpointUsesPathStyle) {
  ScopedEnv ep{"AWS_ENDPOINT_URL", fake.base_url() + "/"};
  auto s = store();
  ASSERT_TRUE(s->acquire("x", 60, "e1").value());
  auto reqs = fake.requests();
  EXPECT_EQ(reqs.back()["path"], "/bkt/team/a/locks/x.lock");
  EXPECT_EQ(reqs.back()["host"], "localhost");
}

TEST_F(S3StoreTest, WrongSecretIsRefused) {
  ScopedEnv bad{"AWS_SECRET_ACCESS_KEY", "wrong"};
  auto r = store()->acquire("x", 60, "e1");
  ASSERT_FALSE(r);
  // The fake checks the request signature, and its refusal text must reach the error.
  EXPECT_NE(r.error().display().find("403 Forbidden: SignatureDoesNotMatch"), std::string::npos) << r.error().display();
}

TEST_F(GcsStoreTest, ObjectNamesAreOnePathSegment) {
  // A prefix without its trailing slash still gets one.
  auto s = store("team/a");
  ASSERT_TRUE(s->write_all({{"we?ird~", true}}));
  ASSERT_TRUE(s->exists("x").has_value());
  auto reqs = store_requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The key encoding's "%" is itself encoded on the wire.
  EXPECT_EQ(reqs[0]["query"]["name"][0], "team/a/readiness/we%3Fird%7E.json");
  // Reading a suspension encodes the slashes of the full name too, as one segment.
  EXPECT_EQ(reqs[1]["path_only"], "/storage/v1/b/bkt/o/team%2Fa%2Fsuspended%2Fx.json");
}

TEST_F(GcsStoreTest, RejectedTokenIsRenewedOnce) {
  auto s = store();
  ASSERT_TRUE(s->acquire("x", 60, "e1").value());
  EXPECT_EQ(token_requests(), 1u);
  // The fake then refuses this token with 401.
  tarv::test::write_file(fake.dir() / "revoked_tokens", "ya29.fake-1\n");
  EXPECT_TRUE(s->exists("orders").has_value());  // 401, new token, again
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(store_requests().back()["headers"]["authorization"], "Bearer ya29.fake-2");

  // A token that the service keeps refusing is an error, not a loop.
  fake.script({{{"host", kGcsHost}, {"responses", {{{"status", 401}, {"json", {{"error", {{"message", "no"}}}}}}}}}});
  auto r = s->exists("orders");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("401 Unauthorized: no"), std::string::npos) << r.error().display();
  // Three grants: the first, one renewal after the revocation, and one on the last operation, so
  // each operation retries only once.
  EXPECT_EQ(token_requests(), 3u);
}

TEST_F(GcsStoreTest, ServiceAccountKeyAndTokenFailures) {
  // A service-account key signs a JWT assertion instead of using a refresh token.
  nlohmann::json key = {{"type", "service_account"},
                        {"client_email", "sa@p.iam.gserviceaccount.com"},
                        {"private_key", tarv::test::test_keys().rsa_pkcs8},
                        {"token_uri", "https://oauth2.googleapis.com/token"}};
  ScopedEnv sa{"GOOGLE_APPLICATION_CREDENTIALS", write("sa.json", key.dump())};
  auto s = store();
  ASSERT_TRUE(s->acquire("x", 60, "e1").value());
  // The first request of this store is its token grant.
  auto grant = fake.requests().at(0);
  EXPECT_EQ(grant["form"][0][1], "urn:ietf:params:oauth:grant-type:jwt-bearer");

  // The token endpoint refuses: every operation reports it.
  ScopedEnv user{"GOOGLE_APPLICATION_CREDENTIALS", write("user.json", R"({"type": "authorized_user",
      "client_id": "fake-client-id", "client_secret": "wrong", "refresh_token": "fake-refresh-token"})")};
  // A new store reads the changed variable; the token endpoint refuses the wrong client secret.
  auto r = store()->exists("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StorageError::Code::Io);
  EXPECT_EQ(r.error().display().rfind("I/O error: Google authentication failed: ", 0), 0u) << r.error().display();
}

TEST_P(RemoteStoreTest, AcquireAndRelease) {
  auto s = store();
  ASSERT_TRUE(s->acquire("x", 60, "e1").value());
  // The stored body is the compact JSON of the record, owned by e1.
  auto record = tarv::storage::read_lock_info(body("team/a/locks/x.lock")).value();
  EXPECT_EQ(record.execution_id, "e1");
  EXPECT_EQ(body("team/a/locks/x.lock"), tarv::storage::to_compact_json(record).value());
  // Not reentrant: a second acquire fails even for the same execution id.
  EXPECT_FALSE(s->acquire("x", 60, "e1").value());
  EXPECT_FALSE(s->acquire("x", 60, "e2").value());

  tarv::log::Capture capture;
  // Releasing another execution's lock succeeds without deleting it and logs one warning.
  ASSERT_TRUE(s->release("x", "e2"));  // not the owner: left in place
  EXPECT_EQ(capture.find(tarv::log::Level::Warn, "lock not released: it belongs to another execution").size(), 1u);
  EXPECT_NE(body("team/a/locks/x.lock"), "<missing>");
  // Of a lock e2 may never have stored, that is no warning.
  ASSERT_TRUE(s->release_unconfirmed("x", "e2"));
  EXPECT_EQ(capture.find(tarv::log::Level::Warn, "lock not released: it belongs to another execution").size(), 1u);
  EXPECT_EQ(capture.find(tarv::log::Level::Info, "lock not released: it belongs to another execution").size(), 1u);
  EXPECT_NE(body("team/a/locks/x.lock"), "<missing>");
  ASSERT_TRUE(s->release("x", "e1"));
  EXPECT_EQ(body("team/a/locks/x.lock"), "<missing>");
  // Releasing a lock that is gone already is success.
  EXPECT_TRUE(s->release("x", "e1"));  // missing: success
}

// Expired, unparseable and binary lock files are all taken over; only a valid unexpired record
// holds.
TEST_P(RemoteStoreTest, StaleLocksAreTakenOver) {
  auto s = store();
  auto c = client();
  ASSERT_TRUE(c->put("team/a/locks/expired.lock", R"({"execution_id":"old","acquired_at_epoch_secs":1,"ttl_secs":1})"));
  ASSERT_TRUE(c->put("team/a/locks/junk.lock", "not a lock"));
  ASSERT_TRUE(c->put("team/a/locks/binary.lock", std::string("\xff\xfe\0{", 4)));
  // acquired 1 plus the largest u64 TTL would overflow, and the lock must still count as held.
  ASSERT_TRUE(c->put("team/a/locks/valid.lock", R"({"execution_id":"v","acquired_at_epoch_secs":1,"ttl_secs":18446744073709551615})"));
  EXPECT_TRUE(s->acquire("expired", 60, "new").value());
  EXPECT_EQ(tarv::storage::read_lock_info(body("team/a/locks/expired.lock"))->execution_id, "new");
  EXPECT_TRUE(s->acquire("junk", 60, "new").value());
  EXPECT_TRUE(s->acquire("binary", 60, "new").value());
  EXPECT_EQ(tarv::storage::read_lock_info(body("team/a/locks/binary.lock"))->execution_id, "new");
  EXPECT_FALSE(s->acquire("valid", 60, "new").value());
}

TEST_P(RemoteStoreTest, ManyAcquirersOneWinner) {
  auto s = store();
  ASSERT_TRUE(client()->put("team/a/locks/stale.lock", R"({"execution_id":"old","acquired_at_epoch_secs":1,"ttl_secs":1})"));
  // Slow readings of the stale lock: every taker reads the same stale
  // version twice before any of them deletes it.
  fake.script({{{"method", "GET"}, {"path", object_path("team/a/locks/stale.lock")},
                {"responses", {{{"store", true}, {"delay_ms", 150}}}}}});
  // Both a fresh name and the slowly read stale one must give exactly one winner among eight
  // threads, and no errors.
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

// Invalid names fail before any request reaches the fake.
TEST_P(RemoteStoreTest, InvalidNamesSendNothing) {
  auto s = store();
  EXPECT_EQ(s->acquire("..", 60, "e").error().code, StorageError::Code::InvalidFilename);
  EXPECT_EQ(s->release("a/b", "e").error().code, StorageError::Code::InvalidFilename);
  EXPECT_EQ(s->exists("").error().code, StorageError::Code::InvalidFilename);
  EXPECT_EQ(s->read("a\\b").error().code, StorageError::Code::InvalidFilename);
  EXPECT_TRUE(fake.requests().empty());
  // The test expects "-first", which sorts before "..", to be stored and "z", after it, not to be.
  auto w = s->write_all({{"..", true}, {"-first", true}, {"z", false}});
  EXPECT_EQ(w.error().code, StorageError::Code::InvalidFilename);
  EXPECT_EQ(body("team/a/readiness/-first.json"), "true");
  EXPECT_EQ(body("team/a/readiness/z.json"), "<missing>");
}

TEST_P(RemoteStoreTest, ReadinessRoundTripWithEncodedNames) {
  auto s = store();
  // Names with ?, ~, % and a space must come back as given after encoding.
  ASSERT_TRUE(s->write_all({{"a", true}, {"b", false}, {"we?ird~", true}, {"c", true}, {"50% off", false}}));
  auto c = client();
  // Objects without ".json", with an empty name or one level deeper are not readiness entries.
  for (std::string k : {"team/a/readiness/x.txt", "team/a/readiness/.json", "team/a/readiness/sub/y.json"})
    ASSERT_TRUE(c->put(k, "true"));
  // Contents that are no boolean and invalid UTF-8 are skipped silently; the broken object answers
  // 500, gives one warning and is left out.
  ASSERT_TRUE(c->put("team/a/readiness/yes.json", "yes"));
  ASSERT_TRUE(c->put("team/a/readiness/binary.json", "tr\xc3"));
  ASSERT_TRUE(c->put("team/a/readiness/broken.json", "true"));
  fake.script({{{"method", "GET"}, {"path", object_path("team/a/readiness/broken.json")}, {"responses", {{{"status", 500}}}}}});
  tarv::log::Capture capture;
  auto all = s->read_all().value();
  EXPECT_EQ(all, (std::map<std::string, bool>{{"50% off", false}, {"a", true}, {"b", false}, {"c", true}, {"we?ird~", true}}));
  auto warns = capture.find(tarv::log::Level::Warn, "failed to read readiness entry");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(capture.events().size(), 1u);  // what is no boolean is skipped without a message
}

// A listing whose pages never end (the store gives a page token again,
// or new ones for ever) ends with an error naming the bucket and the
// prefix, after a bounded number of requests and names.
TEST_P(RemoteStoreTest, ListingsThatNeverEndAreRefused) {
  auto s = store();
  ASSERT_TRUE(s->write_all({{"a", true}, {"b", false}, {"c", true}}));
  // The error names S3's continuation token or GCS's page token.
  const std::string token = protocol() == Protocol::S3 ? "continuation token" : "page token";
  const std::string service = protocol() == Protocol::S3 ? "S3" : "GCS";

  script_listings({{"listing", "repeat"}});
  auto all = s->read_all();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().display(), "I/O error: " + service +
                                       " listing of bucket bkt under prefix team/a/readiness/ repeats the " + token +
                                       " of an earlier page; it would never end");
  EXPECT_EQ(listing_requests(), 2u);  // the second page gave the first one's token again
  auto names = s->names();
  ASSERT_FALSE(names);
  EXPECT_NE(names.error().display().find("listing of bucket bkt under prefix team/a/suspended/ repeats"),
            std::string::npos)
      << names.error().display();

  // New tokens without end: the bound of pages ends it.
  script_listings({{"listing", "endless"}});
  // ListBounds{5, 1 << 20}: at most 5 pages and 1 MiB of names; endless new tokens stop at the
  // page bound.
  auto pages = client(os::ListBounds{5, 1 << 20})->list("team/a/readiness/");
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().display(),
            service + " listing of bucket bkt under prefix team/a/readiness/ has more than 5 pages; it was not "
                      "followed further");
  // Two listings from read_all, two from names, then exactly five pages.
  EXPECT_EQ(listing_requests(), 2u + 2u + 5u);
  // Pages full of names: the bound of bytes ends it.
  script_listings({{"listing", "endless"}, {"endless_keys", 100}});
  // 100 keys per page pass 10000 bytes of names before 10 pages, so the byte bound stops it first.
  auto bytes = client(os::ListBounds{1000, 10000})->list("team/a/readiness/");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(), service + " listing of bucket bkt under prefix team/a/readiness/ passes 10000 "
                                               "bytes of names; it was not followed further");
  EXPECT_LT(listing_requests(), 2u + 2u + 5u + 10u);
  // Listings that end are followed to their end, as before.
  fake.script({});
  EXPECT_EQ(s->read_all().value(), (std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", true}}));
}

TEST_P(RemoteStoreTest, Suspensions) {
  auto s = store();
  tarv::serve::SuspendedInfo info;
  info.asset_name = "orders";
  info.reason = "too many failures";
  info.suspended_at = "2026-01-02T03:04:05Z";
  // A missing suspension is no error: exists is false, read gives no value and remove succeeds.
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
  // "{}" lacks the required fields, so reading it is a Serde error.
  EXPECT_EQ(s->read("bad").error().code, StorageError::Code::Serde);

  // names: every ".json" object directly under "suspended/", decoded.
  info.asset_name = "50% off";
  ASSERT_TRUE(s->write(info));
  for (std::string k : {"team/a/suspended/x.txt", "team/a/suspended/.json", "team/a/suspended/sub/y.json"})
    ASSERT_TRUE(client()->put(k, "{}"));
  // Only "50% off", decoded, and "bad" are names; the other seeded objects are skipped.
  auto names = s->names().value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"50% off", "bad"}));
}

// The server lifts only the record it read, and writes a suspension
// again only where nothing is.
TEST_P(RemoteStoreTest, SuspensionCreateAndRemoveIfUnchanged) {
  auto s = store();
  const tarv::serve::SuspendedInfo server{"a", "3 consecutive sync failures", "2026-01-02T03:04:05Z", "e1"};
  const tarv::serve::SuspendedInfo halt{"a", "manual halt", "2026-01-02T03:05:00Z", std::nullopt};
  // With nothing stored, removal counts as done.
  EXPECT_TRUE(s->remove_if_unchanged("a", server).value());  // nothing there
  EXPECT_TRUE(s->create(server).value());
  // create writes only where nothing is, so the manual halt does not replace the server's record.
  EXPECT_FALSE(s->create(halt).value());
  EXPECT_EQ(s->read("a").value(), server);
  ASSERT_TRUE(s->write(halt));
  // The stored record differs from the one given, so it stays.
  EXPECT_FALSE(s->remove_if_unchanged("a", server).value());
  EXPECT_EQ(s->read("a").value(), halt);
  ASSERT_TRUE(client()->put("team/a/suspended/a.json", "{"));
  // An unreadable record is also left in place.
  EXPECT_FALSE(s->remove_if_unchanged("a", server).value());
  ASSERT_TRUE(s->write(server));
  // Only when the stored record equals the one given is it removed.
  EXPECT_TRUE(s->remove_if_unchanged("a", server).value());
  EXPECT_FALSE(s->exists("a").value());
}

// An object that is no record reads as no record, every time; a store
// that fails to give it is an I/O error that another read may not meet.
TEST_P(RemoteStoreTest, ObjectsThatAreNoRecordsAreToldFromFailuresToGetThem) {
  auto s = store();
  const tarv::serve::SuspendedInfo halt{"a", "manual halt", "2026-01-02T03:05:00Z", std::nullopt};
  ASSERT_TRUE(client()->put("team/a/suspended/garbage.json", "not a record"));
  ASSERT_TRUE(client()->put("team/a/suspended/bytes.json",
                            "{\"asset_name\":\"bytes\",\"reason\":\"\xff\xfe\",\"suspended_at\":\"t\"}"));
  ASSERT_TRUE(s->write(halt));
  // Larger than any answer is taken (16 MiB).
  fake.script({{{"method", "GET"},
                {"path", object_path("team/a/suspended/large.json")},
                {"responses", {{{"status", 200}, {"body", std::string(1 << 20, ' ')}, {"repeat", 17}}}}},
               {{"method", "GET"},
                {"path", object_path("team/a/suspended/a.json")},
                {"responses", {{{"status", 503}, {"body", "Slow Down"}}}}}});
  for (const char* name : {"garbage", "bytes", "large"}) {
    auto read = s->read(name);
    ASSERT_FALSE(read) << name;
    // Bad content, invalid UTF-8 and oversized answers all count as no record.
    EXPECT_TRUE(read.error().holds_no_record()) << name << ": " << read.error().display();
  }
  // An oversized record does not match, so nothing is removed.
  EXPECT_FALSE(s->remove_if_unchanged("large", halt).value());
  auto failed = s->read("a");
  ASSERT_FALSE(failed);
  // A 503 is an I/O error, not a missing record.
  EXPECT_EQ(failed.error().code, StorageError::Code::Io) << failed.error().display();
  EXPECT_FALSE(failed.error().holds_no_record());
  EXPECT_NE(failed.error().display().find("503"), std::string::npos) << failed.error().display();
}

TEST_P(RemoteStoreTest, ServerFailuresBecomeIoErrors) {
  auto s = store();
  bool s3 = protocol() == Protocol::S3;
  // Each protocol's own error form: an S3 XML error code, or a GCS JSON message.
  nlohmann::json error = s3 ? nlohmann::json{{"status", 500}, {"body", "<Error><Code>InternalError</Code></Error>"}}
                            : nlohmann::json{{"status", 500}, {"json", {{"error", {{"message", "Backend Error"}}}}}};
  fake.script({{{"host", store_host()}, {"method", put_method()}, {"responses", {error}}}});
  auto r = s->acquire("x", 60, "e");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StorageError::Code::Io);
  std::string expected = s3 ? "500 Internal Server Error: InternalError" : "500 Internal Server Error: Backend Error";
  EXPECT_NE(r.error().display().find(expected), std::string::npos) << r.error().display();
  fake.script({{{"host", store_host()}, {"method", put_method()}, {"responses", {{{"status", 409}}}}}});
  // A conflicting create reads as "exists"; the lock then is not there.
  EXPECT_FALSE(s->acquire("y", 60, "e").value());
  // A failure of the listing fails read_all.
  fake.script({{{"host", store_host()}, {"method", "GET"}, {"responses", {{{"status", 503}}}}}});
  auto all = s->read_all();
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().display().find("503 Service Unavailable"), std::string::npos) << all.error().display();
}

// What a store's error answer says is quoted as data: escaped, bounded,
// and without the credentials the request carried, should it echo them.
TEST_P(RemoteStoreTest, AnErrorAnswerIsQuotedAsData) {
  auto s = store();
  const bool s3 = protocol() == Protocol::S3;
  const std::string echoed = s3 ? "session-1" : "ya29.fake-1";
  // The message carries a newline, an escape sequence, the request's own credential and 5000 bytes
  // of padding.
  const std::string said = "denied\n\x1b[2J " + echoed + " " + std::string(5000, 'x');
  nlohmann::json error =
      s3 ? nlohmann::json{{"status", 403},
                          {"body", "<Error><Code>AccessDenied</Code><Message>" + said + "</Message></Error>"}}
         : nlohmann::json{{"status", 403}, {"json", {{"error", {{"message", said}}}}}};
  fake.script({{{"host", store_host()}, {"method", put_method()}, {"responses", {error}}}});
  auto r = s->acquire("x", 60, "e");
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  EXPECT_NE(text.find("403 Forbidden"), std::string::npos) << text;
  // Control characters are escaped and the echoed credential is replaced by "[redacted]".
  EXPECT_NE(text.find("denied\\n\\u001b[2J [redacted] xxx"), std::string::npos) << text;
  EXPECT_NE(text.find(" bytes cut]... "), std::string::npos) << text;
  EXPECT_EQ(text.find(echoed), std::string::npos) << text;
  EXPECT_EQ(text.find_first_of("\n\x1b"), std::string::npos) << text;
  // The long message is cut, keeping the text under a bound tied to kQuotedAnswerBytes.
  EXPECT_LT(text.size(), 2 * tarv::util::kQuotedAnswerBytes + 400) << text;
}

TEST_P(RemoteStoreTest, UploadFile) {
  auto s = store();
  tarv::test::TempDir dir;
  tarv::test::write_file(dir.path() / "out.jsonl", "line\n");
  auto key = tarv::async::shared_runtime().block_on(upload(s, dir.path() / "out.jsonl", "logs/run 1/out.jsonl"));
  // The prefix goes in front of the given key; the spaces stay as they are.
  EXPECT_EQ(key, "team/a/logs/run 1/out.jsonl");
  EXPECT_EQ(body("team/a/logs/run 1/out.jsonl"), "line\n");
  auto missing = tarv::async::shared_runtime().block_on(upload(s, dir.path() / "none", "x"));
  // A missing file gives an I/O error.
  EXPECT_EQ(missing.rfind("error: I/O error: ", 0), 0u) << missing;
  // A FIFO in a stage output file's place is refused at once, not waited
  // on for a writer that never comes; nothing is uploaded.
  const auto fifo = dir.path() / "fifo.stdout";
  // A FIFO with read and write for the owner only, standing where an output file would be.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = tarv::async::shared_runtime().block_on(upload(s, fifo, "logs/fifo.stdout"));
  EXPECT_EQ(refused, "error: I/O error: " + fifo.string() + " is not a regular file");
  EXPECT_EQ(body("team/a/logs/fifo.stdout"), "<missing>");
}

}  // namespace storage_remote_store_test
