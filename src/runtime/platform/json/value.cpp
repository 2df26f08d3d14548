#include "runtime/platform/json/value.hpp"

#include <algorithm>
#include <cstring>

#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "runtime/util/huge_pages.hpp"

namespace tarv::platform::json {

namespace {

bool ends_number(char c) { return !((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E'); }

}  // namespace

struct Document::Parser {
  simdjson::dom::parser parser{simdjson::SIMDJSON_MAXSIZE_BYTES};
};

Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

static_assert(Document::kPadding >= simdjson::SIMDJSON_PADDING);

std::optional<Document> Document::read(std::string_view text) { return read(text, false); }

std::optional<Document> Document::read(std::string_view text, bool in_place) {
  Document doc;
  doc.parser_ = std::make_unique<Parser>();
  auto& p = doc.parser_->parser;
  const std::size_t capacity = std::max<std::size_t>(text.size(), 64);
  // The document's arrays too are taken here rather than by parse(), so
  // that they can be advised before they are filled.
  if (p.allocate(capacity, kMaxDepth) != simdjson::SUCCESS || p.doc.allocate(capacity) != simdjson::SUCCESS)
    return std::nullopt;
  // The arrays are sized for the worst text of this length and filled
  // from the front: at most one index per byte, one tape word per index,
  // and the strings' bytes, each within what allocate() took.
  util::advise_huge_pages(p.implementation->structural_indexes.get(), capacity * sizeof(std::uint32_t));
  util::advise_huge_pages(p.doc.tape.get(), capacity * sizeof(std::uint64_t));
  util::advise_huge_pages(p.doc.string_buf.get(), capacity);
  // The parser refuses a NUL byte outside strings and a byte order mark;
  // parse() refuses the one and accepts the other.
  simdjson::dom::element root;
  if (p.parse(text.data(), text.size(), !in_place).get(root) != simdjson::SUCCESS) return std::nullopt;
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
