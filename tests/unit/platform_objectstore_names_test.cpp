// Bucket names and regions are checked when a client is built, before
// anything is sent: a name that could change the request's host or path
// is refused with a message naming it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/platform/objectstore/gcs.hpp"
#include "runtime/platform/objectstore/s3.hpp"
#include "support/env.hpp"

namespace platform_objectstore_names_test {

namespace os = tarv::platform::objectstore;
using tarv::test::ScopedEnv;

struct Case {
  std::string name;
  bool accepted;
};

std::string s3_error(const std::string& bucket, const std::string& region,
                     std::optional<std::string> custom_endpoint = std::nullopt) {
  ScopedEnv key{"AWS_ACCESS_KEY_ID", "AKIDFAKE"};
  ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", "fake-secret"};
  ScopedEnv endpoint{"AWS_ENDPOINT_URL", custom_endpoint};
  ScopedEnv endpoint_s3{"AWS_ENDPOINT_URL_S3", std::nullopt};
  auto settings = os::S3Settings::from_env();
  settings.bucket = bucket;
  settings.region = region;
  auto client = os::S3Client::create(settings);
  return client ? "" : client.error();
}

TEST(ObjectStoreNames, S3Buckets) {
  const Case cases[] = {
      {"bkt", true},
      {"my-bucket.logs-2024", true},
      {"evil.example/x?", false},
      {"evil.example#", false},
      {"a", false},
      {std::string(64, 'a'), false},
      {"My-Bucket", false},
      {"under_score", false},
      {"-bucket", false},
      {"bucket.", false},
      {"two..dots", false},
      {"192.168.5.4", false},
      {"xn--bucket", false},
      {"bucket-s3alias", false},
  };
  for (const auto& c : cases) {
    const std::string error = s3_error(c.name, "eu-west-1");
    if (c.accepted) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      EXPECT_EQ(error.rfind("invalid S3 bucket name '" + c.name + "': ", 0), 0u) << c.name << ": " << error;
    }
  }
}

TEST(ObjectStoreNames, S3Regions) {
  const Case cases[] = {
      {"eu-west-1", true},
      {"us-gov-west-1", true},
      {"ap-southeast-2", true},
      {"evil.example/x?", false},
      {"eu-west", false},
      {"EU-WEST-1", false},
      {"eu--west-1", false},
      {"eu-west-1-", false},
      {"1", false},
  };
  for (const auto& c : cases) {
    const std::string error = s3_error("bkt", c.name);
    if (c.accepted) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      EXPECT_EQ(error, "invalid AWS region '" + c.name + "': expected a name such as eu-west-1") << c.name;
    }
  }
  // With an endpoint of its own the region is not part of the host name,
  // and such services name their regions as they like; the bucket is
  // still checked.
  EXPECT_EQ(s3_error("bkt", "minio", "https://objects.example.test"), "");
  EXPECT_EQ(s3_error("evil.example/x?", "minio", "https://objects.example.test")
                .rfind("invalid S3 bucket name 'evil.example/x?': ", 0),
            0u);
}

TEST(ObjectStoreNames, GcsBuckets) {
  const Case cases[] = {
      {"bkt", true},
      {"my_bucket-2024", true},
      {"logs.example.com", true},
      {"evil.example/x?", false},
      {"Bucket", false},
      {"ab", false},
      {std::string(64, 'a'), false},
      {std::string(64, 'a') + ".com", false},
      {"_bucket", false},
      {"10.0.0.1", false},
      {"goog-bucket", false},
      {"my-google-bucket", false},
  };
  // A missing credentials file fails the accepted names after the check.
  ScopedEnv adc{"GOOGLE_APPLICATION_CREDENTIALS", "/nonexistent/adc.json"};
  for (const auto& c : cases) {
    os::GcsSettings settings = os::GcsSettings::defaults();
    settings.bucket = c.name;
    auto client = os::GcsClient::create(settings);
    ASSERT_FALSE(client) << c.name;
    const bool refused = client.error().rfind("invalid GCS bucket name '" + c.name + "': ", 0) == 0;
    EXPECT_EQ(refused, !c.accepted) << c.name << ": " << client.error();
  }
}

}  // namespace platform_objectstore_names_test
