/*
 * Turns text into URL pieces: percent_encode escapes every byte outside the unreserved set,
 * form_encode joins encoded pairs into a form body, url_scheme asks libcurl's URL parser for the
 * scheme, and url_for_display cuts the query and fragment so that error messages never show them.
 */
#include "runtime/platform/http/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace tarv::platform::http {

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble, then the low nibble, both upper-case; a space (0x20) becomes "%20" and
      // the byte 0xC3 becomes "%C3".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // '&' goes only between pairs, so an empty list gives an empty body and one pair gives "k=v"
    // with no separator.
    if (!out.empty()) out += '&';
    out += percent_encode(k);
    out += '=';
    out += percent_encode(v);
  }
  return out;
}

Expected<std::string, HttpError> url_scheme(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return fail(HttpError{HttpError::Code::InvalidUrl, "cannot allocate a URL parser"});
  std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets a URL with a scheme libcurl does not handle still parse, so its
  // scheme is returned and the caller decides whether to refuse it.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return fail(HttpError{HttpError::Code::InvalidUrl,
                          "invalid URL '" + url_for_display(url) + "': " + curl_url_strerror(rc)});
  }
  char* scheme = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK || !scheme) {
    return fail(HttpError{HttpError::Code::InvalidUrl, "invalid URL '" + url_for_display(url) + "': no scheme"});
  }
  std::string out = scheme;
  curl_free(scheme);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string url_for_display(std::string_view url) {
  // With neither '?' nor '#' the cut is npos, and substr keeps the whole URL.
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace tarv::platform::http
