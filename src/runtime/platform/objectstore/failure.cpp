#include "runtime/platform/objectstore/failure.hpp"

#include "runtime/platform/http/url.hpp"

namespace tarv::platform::objectstore {

ObjectError request_failure(std::string_view service, const http::Request& req, const http::Response& res,
                            const std::vector<std::string>& details, ObjectError::Code code) {
  std::string text = std::string(service) + " " + http::method_name(req.method()) + " " +
                     http::url_for_display(req.url()) + " failed: " + res.status_line();
  for (const auto& d : details) text += ": " + d;
  return ObjectError{code, std::move(text)};
}

ObjectError transport_failure(std::string_view service, const http::HttpError& error) {
  const auto code = error.code == http::HttpError::Code::TooLarge ? ObjectError::Code::TooLarge : ObjectError::Code::Other;
  return ObjectError{code, std::string(service) + " request failed: " + error.display()};
}

}  // namespace tarv::platform::objectstore
