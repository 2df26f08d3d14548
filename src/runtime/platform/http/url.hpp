// URL pieces: percent-encoding of path segments and query values, form
// bodies, and the scheme of a URL as libcurl's parser reads it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/platform/http/client.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::http {

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) becomes
// %XX (upper-case hex): safe as one path segment or one query value.
std::string percent_encode(std::string_view text);

// "k1=v1&k2=v2" with keys and values percent-encoded, in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// The lower-case scheme of an absolute URL; InvalidUrl when the text does
// not parse as one.
Expected<std::string, HttpError> url_scheme(std::string_view url);

// "GET", "HEAD", ...: the method as sent and as named in messages.
const char* method_name(Method method);

// The URL without its query and fragment, for messages (a query may carry
// signatures or other secrets).
std::string url_for_display(std::string_view url);

}  // namespace tarv::platform::http
