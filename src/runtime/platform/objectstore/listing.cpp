/*
 * Gathers one listing's names under bounds. add and next_page charge names and tokens to one byte
 * total, and next_page also refuses repeated tokens and extra pages.
 */
#include "runtime/platform/objectstore/listing.hpp"

#include <utility>

namespace tarv::platform::objectstore {

ListingPages::ListingPages(std::string_view service, std::string_view token_name, std::string_view bucket,
                           std::string_view prefix, ListBounds bounds)
    : service_(service), token_name_(token_name), bucket_(bucket), prefix_(prefix), bounds_(bounds) {}

ObjectError ListingPages::failure(const std::string& what) const {
  return ObjectError{ObjectError::Code::Other,
                     service_ + " listing of bucket " + bucket_ + " under prefix " + prefix_ + " " + what};
}

ObjectResult<void> ListingPages::count(std::size_t n) {
  // The check comes after adding, so the call that first passes the bound fails. With a 10-byte
  // bound, names of 6 then 5 bytes fail on the second.
  bytes_ += n;
  if (bytes_ > bounds_.bytes) {
    return fail(failure("passes " + std::to_string(bounds_.bytes) + " bytes of names; it was not followed further"));
  }
  return {};
}

ObjectResult<void> ListingPages::add(std::string key) {
  TARV_TRY(count(key.size()));
  keys_.push_back(std::move(key));
  return {};
}

ObjectResult<void> ListingPages::next_page(const std::string& token) {
  if (tokens_.contains(token)) {
    return fail(failure("repeats the " + token_name_ + " of an earlier page; it would never end"));
  }
  // pages_ starts at 1 for the first page. With pages = 3, the tokens for pages 2 and 3 pass, and
  // a third token fails.
  if (pages_ >= bounds_.pages) {
    return fail(failure("has more than " + std::to_string(bounds_.pages) + " pages; it was not followed further"));
  }
  TARV_TRY(count(token.size()));
  tokens_.insert(token);
  ++pages_;
  return {};
}

}  // namespace tarv::platform::objectstore
