/*
 * Builds the ObjectError values the store clients return. request_failure writes the service,
 * method, display URL and status line, then appends each detail from the answer, quoted with the
 * request's own credentials withheld. transport_failure maps an HTTP error, keeping only TooLarge
 * as a distinct code.
 */
#include "runtime/platform/objectstore/failure.hpp"

#include "runtime/platform/http/url.hpp"
#include "runtime/util/ascii.hpp"
#include "runtime/util/outside_text.hpp"

namespace tarv::platform::objectstore {

namespace {

// The credentials a request carries in its headers: the bearer token or
// signature of its Authorization, and a session token.
std::vector<std::string_view> carried_credentials(const http::Request& req) {
  std::vector<std::string_view> out;
  for (const auto& [name, value] : req.headers()) {
    if (util::equals_ascii_ignoring_case(name, "authorization")) {
      std::string_view v = value;
      out.push_back(v);
      // For "Bearer abc" both the whole value and "abc" are listed, so a detail that quotes only
      // the token part is covered too.
      if (const auto space = v.find(' '); space != std::string_view::npos) out.push_back(v.substr(space + 1));
    } else if (util::equals_ascii_ignoring_case(name, "x-amz-security-token")) {
      out.push_back(value);
    }
  }
  return out;
}

}  // namespace

ObjectError request_failure(std::string_view service, const http::Request& req, const http::Response& res,
                            const std::vector<std::string>& details, ObjectError::Code code) {
  std::string text = std::string(service) + " " + http::method_name(req.method()) + " " +
                     http::url_for_display(req.url()) + " failed: " + res.status_line();
  const auto credentials = carried_credentials(req);
  // Each detail adds its own ": " separator, so with no details the text ends at the status line.
  for (const auto& d : details) text += ": " + util::quote_answer(d, credentials);
  return ObjectError{code, std::move(text)};
}

ObjectError transport_failure(std::string_view service, const http::HttpError& error) {
  const auto code = error.code == http::HttpError::Code::TooLarge ? ObjectError::Code::TooLarge : ObjectError::Code::Other;
  return ObjectError{code, std::string(service) + " request failed: " + error.display()};
}

}  // namespace tarv::platform::objectstore
