// AWS Signature Version 4 for S3 requests: the canonical request, the
// string to sign and the Authorization header value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarv::platform::objectstore {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none
};

struct SigningInput {
  std::string method;          // "GET", "PUT", ...
  std::string canonical_uri;   // the path exactly as sent (already percent-encoded)
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
  // Headers to sign (the host header included); names in any case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;    // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
  std::string amz_date;        // "20130524T000000Z"
  std::string region;
  std::string service = "s3";
};

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~; "/" too unless
// `keep_slash`.
std::string aws_uri_encode(std::string_view text, bool keep_slash);

// "k=v&k2=v2", encoded and sorted by name, then value.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

std::string canonical_request(const SigningInput& in);
std::string string_to_sign(const SigningInput& in);
// The lower-case hex signature.
std::string signature(const SigningInput& in, const AwsCredentials& creds);
// "AWS4-HMAC-SHA256 Credential=.../{date}/{region}/s3/aws4_request,
// SignedHeaders=...,Signature=...".
std::string authorization(const SigningInput& in, const AwsCredentials& creds);

}  // namespace tarv::platform::objectstore
