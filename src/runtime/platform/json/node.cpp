#include "runtime/platform/json/node.hpp"

#include <iterator>
#include <nlohmann/json.hpp>

#include "runtime/util/utf8.hpp"

namespace tarv::platform::json {

namespace {

std::string at_position(std::string text, Pos pos) {
  if (pos.line == 0) return text;
  return text + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

}  // namespace

std::string Error::display() const { return at_position(message, pos); }

std::string Error::display_unquoted() const {
  return at_position(unquoted.empty() ? std::string("invalid content") : unquoted, pos);
}

const Node* Node::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

namespace {

// How the parser's messages quote the token the lexer stopped in.
constexpr std::string_view kLastRead = "; last read: '";

// The lexer quotes the whole token it stopped in ("...; last read:
// '<token>'", sometimes followed by "; expected <what>"), which for a
// string is all of the string read so far.
std::string clip_last_read(std::string message) {
  static constexpr std::string_view kExpected = "'; expected ";
  const std::size_t at = message.find(kLastRead);
  if (at == std::string::npos) return message;
  const std::size_t from = at + kLastRead.size();
  std::size_t end = message.rfind(kExpected);
  // What is expected is a short token name; a longer tail is part of the token.
  if (end == std::string::npos || end < from || message.size() - end > 64) {
    if (message.back() != '\'' || message.size() - 1 < from) return message;
    end = message.size() - 1;
  }
  message.replace(from, end - from, util::clip_utf8(std::string_view(message).substr(from, end - from), kQuotedTextLimit));
  return message;
}

// The parser's message without the token it quotes: "...; last read:
// '<token>'" (the token being all of a string read so far), or "number
// overflow parsing '<token>'". Its other messages name token types only.
// What cannot be cut out exactly is cut off with everything after it.
std::string without_token(std::string message, const std::string& token) {
  static constexpr std::string_view kOverflow = "number overflow parsing";
  if (const std::size_t at = message.find(kLastRead); at != std::string::npos) {
    const std::string quoted = std::string(kLastRead) + token + "'";
    if (message.compare(at, quoted.size(), quoted) == 0)
      message.erase(at, quoted.size());
    else
      message.erase(at);
  } else if (message.rfind(kOverflow, 0) == 0) {
    message.erase(kOverflow.size());
  }
  return message;
}

// How far the parser has read, updated by the iterator it reads through.
struct Cursor {
  Pos now{1, 0};
  Pos before_last{1, 0};
  char last = 0;
  std::size_t consumed = 0;
};

// A character iterator that reports every byte the lexer consumes.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, Cursor* c) : p_(p), c_(c) {}

  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    c_->before_last = c_->now;
    c_->last = *p_;
    ++c_->consumed;
    if (*p_ == '\n') {
      ++c_->now.line;
      c_->now.column = 0;
    } else {
      ++c_->now.column;
    }
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  Cursor* c_ = nullptr;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds the Node tree from the parser's events.
class Builder {
 public:
  using json = nlohmann::json;

  explicit Builder(const Cursor* cursor) : cursor_(cursor) {}

  bool null() { return scalar(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Boolean;
    n.boolean = v;
    return scalar(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    Node n;
    n.kind = Node::Kind::Integer;
    n.integer = v;
    return number(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_value = v;
    return number(std::move(n));
  }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    Node n;
    n.kind = Node::Kind::Float;
    n.number = v;
    n.text = s;
    return number(std::move(n));
  }
  bool string(json::string_t& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return scalar(std::move(n));
  }
  bool binary(json::binary_t&) { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    Node* obj = stack_.back();
    obj->members.push_back(Node::Member{std::move(k), cursor_->now, Node{}});
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ...",
    // "[json.exception.out_of_range.406] number overflow parsing '1e999'"
    if (auto close = what.find("] "); close != std::string::npos && what.rfind("[json.exception", 0) == 0) {
      what.erase(0, close + 2);
      if (auto colon = what.find(": "); colon != std::string::npos && what.rfind("parse error", 0) == 0)
        what.erase(0, colon + 2);
    }
    std::string unquoted = without_token(what, last_token);
    error_ = Error{clip_last_read(std::move(what)), cursor_->now, std::move(unquoted)};
    return false;
  }

  Result<Node> finish() && {
    if (error_) return fail(std::move(*error_));
    return std::move(root_);
  }

 private:
  // The slot the next value goes into.
  Node& slot() {
    if (stack_.empty()) return root_;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) return top->items.emplace_back();
    return top->members.back().value;
  }

  bool scalar(Node n) {
    n.pos = n.end = cursor_->now;
    slot() = std::move(n);
    return true;
  }

  bool number(Node n) {
    // The lexer reads one byte past a number to find its end.
    Pos at = is_number_byte(cursor_->last) ? cursor_->now : cursor_->before_last;
    n.pos = n.end = at;
    slot() = std::move(n);
    return true;
  }

  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
    Node& n = slot();
    n.kind = kind;
    n.pos = cursor_->now;
    stack_.push_back(&n);
    return true;
  }

  bool close() {
    stack_.back()->end = cursor_->now;
    stack_.pop_back();
    return true;
  }

  bool fail_with(std::string message) {
    error_ = Error::plain(std::move(message), cursor_->now);
    return false;
  }

  const Cursor* cursor_;
  Node root_;
  std::vector<Node*> stack_;
  std::optional<Error> error_;
};

Result<Node> sax_parse(std::string_view text, Cursor& cursor) {
  Builder builder(&cursor);
  TrackingIterator first(text.data(), &cursor);
  TrackingIterator last(text.data() + text.size(), &cursor);
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  return std::move(builder).finish();
}

}  // namespace

Result<Node> parse(std::string_view text) {
  Cursor cursor;
  auto node = sax_parse(text, cursor);
  if (!node || cursor.last != '\0') return node;
  // The lexer takes a NUL byte outside strings for the end of the text
  // and would accept "1\0x". Read the text again with that byte as any
  // other control character, which the lexer refuses, and name it as it is.
  std::string copy(text.substr(0, cursor.consumed));
  copy.back() = '\x01';
  Cursor again;
  auto refused = sax_parse(copy, again);
  if (refused) return fail(Error::plain("syntax error while parsing value - invalid literal", cursor.before_last));
  Error e = std::move(refused).error();
  if (auto at = e.message.rfind("<U+0001>"); at != std::string::npos) e.message.replace(at, 8, "<U+0000>");
  return fail(std::move(e));
}

}  // namespace tarv::platform::json
