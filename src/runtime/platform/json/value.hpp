// The fast reader: a whole text read at once by a SIMD parser into a flat
// document, and Value, a small view of one value in it. It accepts exactly
// the texts parse() accepts, or fewer: a text it refuses (also one it could
// read but cannot judge as strictly, say "-0" where the sign matters, or a
// BOM) is read again by parse() for the verdict and the message. It keeps
// no positions and makes no messages; read_text() and parse_strict() use
// it first and fall back on parse() when it gives up.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/platform/json/node.hpp"

namespace tarv::platform::json {

class Document;

class Value {
 public:
  // As Node::kind: Integer for a number written with '-', Unsigned for
  // one written without, Float for one with a fraction or exponent. A zero
  // counts as Integer when the text may hold a "-0" anywhere.
  Node::Kind kind() const;
  bool is_null() const { return type() == 'n'; }
  bool is_object() const { return type() == '{'; }
  bool is_array() const { return type() == '['; }
  bool is_string() const { return type() == '"'; }

  bool boolean() const { return type() == 't'; }
  std::int64_t integer() const { return static_cast<std::int64_t>(next()); }  // Kind::Integer
  std::uint64_t unsigned_value() const { return next(); }                     // Kind::Unsigned
  double number() const;                                                     // Kind::Float
  std::string_view text() const;                                             // Kind::String

  struct Member;
  class Items;
  class Members;
  Items items() const;      // an array's values in order
  Members members() const;  // an object's members in text order, repeated keys kept

  // The number of items or members (at most 16,777,215: a larger number
  // reads as that).
  std::size_t count() const { return static_cast<std::size_t>((word() >> 32) & 0xFFFFFFu); }

  // The value of the first member named `key`.
  std::optional<Value> find(std::string_view key) const;

 private:
  friend class Document;
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  char type() const;
  std::uint64_t word() const;
  std::uint64_t next() const;
  // The index of the value after this one.
  std::uint32_t after() const;

  const Document* doc_;
  std::uint32_t index_;
};

struct Value::Member {
  std::string_view key;
  Value value;
};

class Value::Items {
 public:
  class iterator {
   public:
    Value operator*() const { return Value(doc_, index_); }
    iterator& operator++() {
      index_ = Value(doc_, index_).after();
      return *this;
    }
    bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    friend class Items;
    iterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const Document* doc_;
    std::uint32_t index_;
  };
  iterator begin() const { return iterator(doc_, first_); }
  iterator end() const { return iterator(doc_, last_); }
  bool empty() const { return first_ == last_; }

 private:
  friend class Value;
  Items(const Document* doc, std::uint32_t first, std::uint32_t last) : doc_(doc), first_(first), last_(last) {}
  const Document* doc_;
  std::uint32_t first_, last_;
};

class Value::Members {
 public:
  class iterator {
   public:
    Member operator*() const { return Member{Value(doc_, index_).text(), Value(doc_, index_ + 1)}; }
    iterator& operator++() {
      index_ = Value(doc_, index_ + 1).after();
      return *this;
    }
    bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    friend class Members;
    iterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const Document* doc_;
    std::uint32_t index_;
  };
  iterator begin() const { return iterator(doc_, first_); }
  iterator end() const { return iterator(doc_, last_); }
  bool empty() const { return first_ == last_; }

 private:
  friend class Value;
  Members(const Document* doc, std::uint32_t first, std::uint32_t last) : doc_(doc), first_(first), last_(last) {}
  const Document* doc_;
  std::uint32_t first_, last_;
};

// A text read by the fast reader. Its values, and the text it was read
// from, must outlive every Value taken from it.
class Document {
 public:
  // The document, or nothing when the fast reader refuses the text (see
  // the top of this file): then only parse() knows whether it is JSON.
  static std::optional<Document> read(std::string_view text);
  // The same over a whole string. The reader reads whole blocks, up to
  // kPadding bytes past the end of the text; a string with that much
  // spare capacity (as read_regular_file_bytes() leaves it) is read in place, any
  // other is copied first, as read() copies every text.
  template <std::same_as<std::string> S>
  static std::optional<Document> read(const S& text) {
    return read(text, text.capacity() - text.size() >= kPadding);
  }
  static constexpr std::size_t kPadding = 64;

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const { return Value(this, 1); }

 private:
  friend class Value;
  struct Parser;
  Document() = default;
  static std::optional<Document> read(std::string_view text, bool in_place);
  // Whether the text may hold the number "-0" (looked for on first need).
  bool may_hold_negative_zero() const;

  std::unique_ptr<Parser> parser_;
  const std::uint64_t* tape_ = nullptr;
  const std::uint8_t* strings_ = nullptr;
  std::string_view text_;
  mutable signed char negative_zero_ = -1;  // -1: not looked for yet
};

// The flat document's layout: one 64-bit word per value, its type in the
// top byte; a number's value in the next word; a string's payload is the
// offset of its length (32 bits) and bytes; an array's or object's the
// index after its closing word (low 32 bits).
inline std::uint64_t Value::word() const { return doc_->tape_[index_]; }
inline char Value::type() const { return static_cast<char>(word() >> 56); }
inline std::uint64_t Value::next() const { return doc_->tape_[index_ + 1]; }

inline std::uint32_t Value::after() const {
  switch (type()) {
    case '[':
    case '{': return static_cast<std::uint32_t>(word());
    case 'l':
    case 'u':
    case 'd': return index_ + 2;
    default: return index_ + 1;
  }
}

inline Node::Kind Value::kind() const {
  switch (type()) {
    case 't':
    case 'f': return Node::Kind::Boolean;
    case 'l': {
      auto v = static_cast<std::int64_t>(next());
      if (v < 0 || (v == 0 && doc_->may_hold_negative_zero())) return Node::Kind::Integer;
      return Node::Kind::Unsigned;
    }
    case 'u': return Node::Kind::Unsigned;
    case 'd': return Node::Kind::Float;
    case '"': return Node::Kind::String;
    case '[': return Node::Kind::Array;
    case '{': return Node::Kind::Object;
    default: return Node::Kind::Null;
  }
}

inline double Value::number() const {
  double d;
  std::uint64_t bits = next();
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline std::string_view Value::text() const {
  const std::uint8_t* at = doc_->strings_ + (word() & 0x00FFFFFFFFFFFFFFu);
  std::uint32_t length;
  std::memcpy(&length, at, sizeof length);
  return {reinterpret_cast<const char*>(at + sizeof length), length};
}

inline Value::Items Value::items() const {
  return Items(doc_, index_ + 1, static_cast<std::uint32_t>(word()) - 1);
}

inline Value::Members Value::members() const {
  return Members(doc_, index_ + 1, static_cast<std::uint32_t>(word()) - 1);
}

inline std::optional<Value> Value::find(std::string_view key) const {
  for (const auto& m : members())
    if (m.key == key) return m.value;
  return std::nullopt;
}

}  // namespace tarv::platform::json
