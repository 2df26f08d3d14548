// Bucket names and regions as the services accept them. Both end up in
// a request's host name or path, so a name outside the rules (a slash, a
// question mark, another host's name) would send a signed request, with
// its credentials, somewhere else: they are refused before any request.
#pragma once

#include <string>
#include <string_view>

#include "runtime/util/expected.hpp"

namespace tarv::platform::objectstore {

// S3: 3 to 63 lowercase letters, digits, dots and hyphens, beginning and
// ending with a letter or digit, no two dots in a row, not an IPv4
// address, none of the reserved prefixes and suffixes.
Expected<void, std::string> check_s3_bucket(std::string_view bucket);

// An AWS region: lowercase words and a number joined by hyphens
// ("eu-west-1", "us-gov-west-1"). Checked where it becomes part of the
// host name (no custom endpoint).
Expected<void, std::string> check_s3_region(std::string_view region);

// Google Cloud Storage: 3 to 63 lowercase letters, digits, hyphens and
// underscores (up to 222 with dots, each dot-separated part at most 63),
// beginning and ending with a letter or digit, not an IPv4 address, not
// beginning with "goog" and not holding "google".
Expected<void, std::string> check_gcs_bucket(std::string_view bucket);

}  // namespace tarv::platform::objectstore
