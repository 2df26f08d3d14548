/*
 * Computes AWS Signature V4 from a SigningInput. canonical_request() joins the method, encoded
 * path, sorted query, normalized headers, signed-header list and payload hash. string_to_sign()
 * hashes that request under the date/region/service scope. signature() derives a key by chaining
 * HMAC-SHA256 over the date, region, service and "aws4_request". authorization() assembles the
 * header value from the key id, scope, signed headers and signature.
 */
#include "runtime/platform/objectstore/sigv4.hpp"

#include <algorithm>
#include <cctype>

#include "runtime/platform/crypto/encoding.hpp"
#include "runtime/platform/http/url.hpp"

namespace tarv::platform::objectstore {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 valid arguments for tolower.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string trim_value(std::string_view v) {
  // For example, "  a \t b  " becomes "a b". Leading blanks never set the flag while out is empty,
  // and trailing blanks set it with no character following.
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> sorted_headers(const SigningInput& in) {
  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& [k, v] : in.headers) h.emplace_back(lower(k), trim_value(v));
  // A stable sort keeps headers with the same name in the order given, which the comma join in
  // canonical_request relies on.
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return h;
}

// Each name appears once, in sorted order, joined by ';'. For example,
// "host;x-amz-content-sha256;x-amz-date".
std::string signed_headers(const SigningInput& in) {
  std::string out, last;
  for (const auto& [k, v] : sorted_headers(in)) {
    if (k == last) continue;
    if (!out.empty()) out += ';';
    out += k;
    last = k;
  }
  return out;
}

std::string scope(const SigningInput& in) {
  // For example, "20130524/eu-west-1/s3/aws4_request".
  return in.amz_date.substr(0, 8) + "/" + in.region + "/" + in.service + "/aws4_request";
}

}  // namespace

std::string aws_uri_encode(std::string_view text, bool keep_slash) {
  if (!keep_slash) return http::percent_encode(text);
  std::string out;
  std::size_t start = 0;
  // Each segment between slashes is encoded alone, then rejoined. For example, "a/b c" becomes
  // "a/b%20c".
  for (std::size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', start)) {
    out += http::percent_encode(text.substr(start, slash - start)) + "/";
    start = slash + 1;
  }
  return out + http::percent_encode(text.substr(start));
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [k, v] : query) enc.emplace_back(aws_uri_encode(k, false), aws_uri_encode(v, false));
  // The sort comes after encoding and compares the pairs by name, then by value.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string canonical_request(const SigningInput& in) {
  std::string out = in.method + "\n" + in.canonical_uri + "\n" + canonical_query(in.query) + "\n";
  // Headers given twice are joined with commas, in the order given.
  auto headers = sorted_headers(in);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // Replaces the newline that ended the previous line of the same header, so "x-a:1\n"
      // followed by "2" gives "x-a:1,2\n".
      out.back() = ',';
      out += headers[i].second + "\n";
      continue;
    }
    out += headers[i].first + ":" + headers[i].second + "\n";
  }
  // A blank line closes the header block, and the signed-header list and payload hash follow it.
  out += "\n" + signed_headers(in) + "\n" + in.payload_hash;
  return out;
}

std::string string_to_sign(const SigningInput& in) {
  return "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope(in) + "\n" +
         crypto::hex_lower(crypto::sha256(canonical_request(in)));
}

std::string signature(const SigningInput& in, const AwsCredentials& creds) {
  // Each step keys the next HMAC: the date, then the region, the service and "aws4_request". The
  // last key signs the string to sign.
  std::string key = crypto::hmac_sha256("AWS4" + creds.secret_access_key, in.amz_date.substr(0, 8));
  key = crypto::hmac_sha256(key, in.region);
  key = crypto::hmac_sha256(key, in.service);
  key = crypto::hmac_sha256(key, "aws4_request");
  return crypto::hex_lower(crypto::hmac_sha256(key, string_to_sign(in)));
}

std::string authorization(const SigningInput& in, const AwsCredentials& creds) {
  return "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope(in) +
         ",SignedHeaders=" + signed_headers(in) + ",Signature=" + signature(in, creds);
}

}  // namespace tarv::platform::objectstore
