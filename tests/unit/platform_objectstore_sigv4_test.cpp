// The signer against the worked S3 examples that AWS publishes for
// Signature Version 4 (header-based authentication).
#include <gtest/gtest.h>

#include "runtime/platform/objectstore/sigv4.hpp"

namespace platform_objectstore_sigv4_test {

namespace os = tarv::platform::objectstore;

namespace {

const os::AwsCredentials kCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

os::SigningInput example(std::string method, std::string uri, std::vector<std::pair<std::string, std::string>> query,
                         std::vector<std::pair<std::string, std::string>> extra, std::string hash) {
  os::SigningInput in;
  in.method = std::move(method);
  in.canonical_uri = std::move(uri);
  in.query = std::move(query);
  in.payload_hash = hash;
  in.amz_date = "20130524T000000Z";
  in.region = "us-east-1";
  in.headers = {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", in.amz_date},
                {"x-amz-content-sha256", hash}};
  for (auto& h : extra) in.headers.push_back(std::move(h));
  return in;
}

}  // namespace

TEST(Sigv4, GetObjectExample) {
  auto in = example("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, kEmptyHash);
  EXPECT_EQ(os::canonical_request(in),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" + kEmptyHash + "\nx-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n" + kEmptyHash);
  EXPECT_EQ(os::authorization(in, kCreds),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(Sigv4, PutObjectExample) {
  auto in = example("PUT", "/" + os::aws_uri_encode("test$file.text", true), {},
                    {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                    "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(in.canonical_uri, "/test%24file.text");
  EXPECT_EQ(os::signature(in, kCreds), "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(Sigv4, GetBucketLifecycleExample) {
  auto in = example("GET", "/", {{"lifecycle", ""}}, {}, kEmptyHash);
  EXPECT_EQ(os::signature(in, kCreds), "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
}

TEST(Sigv4, ListObjectsExampleSortsTheQuery) {
  auto in = example("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, kEmptyHash);
  EXPECT_EQ(os::canonical_query(in.query), "max-keys=2&prefix=J");
  EXPECT_EQ(os::signature(in, kCreds), "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(Sigv4, QueryValuesAreEncodedOnce) {
  EXPECT_EQ(os::canonical_query({{"prefix", "a b/%2E/"}, {"delimiter", "/"}}),
            "delimiter=%2F&prefix=a%20b%2F%252E%2F");
}

}  // namespace platform_objectstore_sigv4_test
