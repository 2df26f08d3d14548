/*
 * Checks bucket names and AWS region names before any request is made, and each refusal names the
 * service, the name and the rule broken. Both bucket checks go through check_common for length,
 * characters, first and last character, doubled dots and IPv4 form. Each then adds its own
 * service's reserved prefixes, suffixes or part limits.
 */
#include "runtime/platform/objectstore/names.hpp"

#include <string>

namespace tarv::platform::objectstore {

namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool all_of(std::string_view text, bool (*ok)(char)) {
  for (char c : text)
    if (!ok(c)) return false;
  return true;
}

// Four dot-separated runs of 1 to 3 digits.
bool looks_like_ipv4(std::string_view name) {
  int parts = 0;
  while (true) {
    const size_t dot = name.find('.');
    std::string_view part = name.substr(0, dot);
    // With no dot left, substr takes the rest, so the last part faces the same test.
    if (part.empty() || part.size() > 3 || !all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return parts == 4;
}

Expected<void, std::string> refuse(std::string_view service, std::string_view name, std::string_view why) {
  return fail("invalid " + std::string(service) + " bucket name '" + std::string(name) + "': " + std::string(why));
}

// The rules both services share: length, the characters allowed beside
// lowercase letters and digits, the first and last character, and no IP
// address.
Expected<void, std::string> check_common(std::string_view service, std::string_view name, size_t max_size,
                                         bool (*allowed)(char), std::string_view others) {
  // Length comes first, so front() and back() below never see an empty name.
  if (name.size() < 3 || name.size() > max_size)
    return refuse(service, name, "it must be 3 to " + std::to_string(max_size) + " characters long");
  if (!all_of(name, allowed))
    return refuse(service, name, "it may hold only lowercase letters, digits, " + std::string(others));
  if (!lower_or_digit(name.front()) || !lower_or_digit(name.back()))
    return refuse(service, name, "it must begin and end with a lowercase letter or digit");
  if (name.find("..") != std::string_view::npos) return refuse(service, name, "it holds two dots in a row");
  if (looks_like_ipv4(name)) return refuse(service, name, "it must not be an IP address");
  return {};
}

}  // namespace

Expected<void, std::string> check_s3_bucket(std::string_view bucket) {
  TARV_TRY(check_common("S3", bucket, 63, [](char c) { return lower_or_digit(c) || c == '.' || c == '-'; }, "dots and hyphens"));
  for (std::string_view prefix : {"xn--", "sthree-", "amzn-s3-demo-"})
    if (bucket.starts_with(prefix)) return refuse("S3", bucket, "the prefix " + std::string(prefix) + " is reserved");
  for (std::string_view suffix : {"-s3alias", "--ol-s3", ".mrap", "--x-s3", "--table-s3"})
    if (bucket.ends_with(suffix)) return refuse("S3", bucket, "the suffix " + std::string(suffix) + " is reserved");
  return {};
}

Expected<void, std::string> check_s3_region(std::string_view region) {
  // Words of lowercase letters, then a number, all joined by single hyphens.
  bool valid = region.size() <= 32;
  size_t words = 0;
  std::string_view rest = region;
  // Traced: "eu-west-1" passes with two words and a final number. "eu-west" fails because its last
  // word is letters, "1" fails because no word comes before it, and "eu--1" fails on its empty
  // word.
  while (valid) {
    const size_t dash = rest.find('-');
    std::string_view word = rest.substr(0, dash);
    const bool last = dash == std::string_view::npos;
    if (word.empty()) {
      valid = false;
    } else if (last) {
      valid = words > 0 && all_of(word, [](char c) { return c >= '0' && c <= '9'; });
      break;
    } else {
      valid = all_of(word, [](char c) { return c >= 'a' && c <= 'z'; });
      ++words;
      rest.remove_prefix(dash + 1);
    }
  }
  if (!valid) return fail("invalid AWS region '" + std::string(region) + "': expected a name such as eu-west-1");
  return {};
}

Expected<void, std::string> check_gcs_bucket(std::string_view bucket) {
  // A dotted name may run to 222 characters, but the loop below still holds each dot-separated
  // part to 63. So 100 characters without a dot fail, while the same length split 50 and 49 by a
  // dot passes.
  const bool dotted = bucket.find('.') != std::string_view::npos;
  TARV_TRY(check_common("GCS", bucket, dotted ? 222 : 63,
                        [](char c) { return lower_or_digit(c) || c == '.' || c == '-' || c == '_'; },
                        "dots, hyphens and underscores"));
  // rest is emptied after the last part. No empty part is met here, since check_common already
  // refused leading, trailing or doubled dots.
  for (std::string_view rest = bucket; !rest.empty();) {
    const size_t dot = rest.find('.');
    if (rest.substr(0, dot).size() > 63) return refuse("GCS", bucket, "a dot-separated part is over 63 characters");
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  // A "goog" prefix and "google" anywhere in the name are refused only after the shared rules
  // pass.
  if (bucket.starts_with("goog")) return refuse("GCS", bucket, "the prefix goog is reserved");
  if (bucket.find("google") != std::string_view::npos) return refuse("GCS", bucket, "it must not hold google");
  return {};
}

}  // namespace tarv::platform::objectstore
