// The pages of one bucket listing, gathered with bounds. A store that
// keeps saying "more follows" (with a page token it gave before, or with
// new ones without end) would otherwise be followed for ever while the
// names it lists pile up in memory. A listing ends with an error naming
// the bucket and the prefix when a page token comes a second time, when
// it would need more than `pages` pages, or when the names and tokens it
// gathered pass `bytes`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runtime/platform/objectstore/client.hpp"

namespace tarv::platform::objectstore {

struct ListBounds {
  // Far beyond a state prefix: one object per asset, up to 1,000 names a page.
  std::size_t pages = 10'000;
  std::size_t bytes = 64 * 1024 * 1024;
};

class ListingPages {
 public:
  // `service` ("S3") and `token_name` ("continuation token") word the errors.
  ListingPages(std::string_view service, std::string_view token_name, std::string_view bucket,
               std::string_view prefix, ListBounds bounds);

  // A name of the page just read.
  ObjectResult<void> add(std::string key);
  // The token the page just read gave for the next one, before that one
  // is asked for.
  ObjectResult<void> next_page(const std::string& token);

  std::vector<std::string> take() && { return std::move(keys_); }

 private:
  ObjectError failure(const std::string& what) const;
  ObjectResult<void> count(std::size_t n);

  std::string service_;
  std::string token_name_;
  std::string bucket_;
  std::string prefix_;
  ListBounds bounds_;
  std::size_t pages_ = 1;  // pages asked for so far
  std::size_t bytes_ = 0;
  std::unordered_set<std::string> tokens_;
  std::vector<std::string> keys_;
};

}  // namespace tarv::platform::objectstore
