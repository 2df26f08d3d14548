// The error of a request an object store refused, shared by its clients.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/platform/http/client.hpp"
#include "runtime/platform/objectstore/client.hpp"

namespace tarv::platform::objectstore {

// "{service} {METHOD} {url} failed: {status line}", then ": {detail}" for
// each detail the store's answer gave, quoted as data (escaped, bounded,
// and without the credentials the request carried).
ObjectError request_failure(std::string_view service, const http::Request& req, const http::Response& res,
                            const std::vector<std::string>& details, ObjectError::Code code);

// A request that got no answer it could use: "{service} request failed:
// {error}". An answer larger than the request's limit is TooLarge (the
// object is too large to be what the caller reads), anything else Other.
ObjectError transport_failure(std::string_view service, const http::HttpError& error);

}  // namespace tarv::platform::objectstore
