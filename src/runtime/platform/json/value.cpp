#include "runtime/platform/json/value.hpp"

#include <algorithm>
#include <cstring>

#include <simdjson.h>

namespace tarv::platform::json {

namespace {

// As deep as parse() goes.
constexpr std::size_t kMaxDepth = 128;

bool ends_number(char c) { return !((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E'); }

}  // namespace

struct Document::Parser {
  simdjson::dom::parser parser{simdjson::SIMDJSON_MAXSIZE_BYTES};
};

Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::optional<Document> Document::read(std::string_view text) {
  Document doc;
  doc.parser_ = std::make_unique<Parser>();
  auto& p = doc.parser_->parser;
  if (p.allocate(std::max<std::size_t>(text.size(), 64), kMaxDepth) != simdjson::SUCCESS) return std::nullopt;
  // The parser refuses a NUL byte outside strings and a byte order mark;
  // parse() refuses the one and accepts the other.
  simdjson::dom::element root;
  if (p.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  doc.tape_ = p.doc.tape.get();
  doc.strings_ = p.doc.string_buf.get();
  doc.text_ = text;
  return doc;
}

bool Document::may_hold_negative_zero() const {
  if (negative_zero_ < 0) {
    negative_zero_ = 0;
    const char* p = text_.data();
    const char* end = p + text_.size();
    while (p < end) {
      const void* found = ::memmem(p, static_cast<std::size_t>(end - p), "-0", 2);
      if (!found) break;
      p = static_cast<const char*>(found) + 2;
      if (p == end || ends_number(*p)) {
        negative_zero_ = 1;
        break;
      }
    }
  }
  return negative_zero_ == 1;
}

}  // namespace tarv::platform::json
