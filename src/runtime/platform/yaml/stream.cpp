/*
 * Parses YAML text with yaml-cpp's event parser and builds one Node tree per document. TreeBuilder
 * keeps a stack of open collections and adds each finished node to the top frame, or makes it the
 * root when the stack is empty. Anchored nodes are stored and copied whole at each alias, with
 * every copy charged against a node budget shared by all documents of one stream. DocumentStream
 * yields documents one at a time and stops for good after the last one or after the first error.
 * load_single builds on it and requires exactly one document.
 */
#include "runtime/platform/yaml/stream.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <sstream>
#include <vector>

namespace tarv::platform::yaml {

namespace {

// Aliases copy the anchored node; this caps how many nodes the copies of
// one stream may add, so a small text cannot expand into a huge tree.
constexpr std::size_t kAliasNodeBudget = 100'000;

// Thrown out of event callbacks to abandon the parse; next() catches it and returns the error it
// carries.
struct BuildFailure {
  ReadError error;
};

Mark to_mark(const YAML::Mark& m) {
  // yaml-cpp positions are 0-based and negative when unknown. They become 1-based here, or the
  // empty Mark.
  if (m.line < 0 || m.column < 0) return {};
  return Mark{static_cast<std::size_t>(m.line) + 1, static_cast<std::size_t>(m.column) + 1};
}

// The parser's messages that quote the text end with what they quote
// ("unknown escape character: q"); the rest are fixed texts.
std::string without_quote(const std::string& message) {
  // A message that starts with one of these parser texts is cut back to that text, with its
  // trailing colons and spaces trimmed, which drops the quoted character.
  for (std::string_view quoting : {YAML::ErrorMsg::INVALID_UNICODE, YAML::ErrorMsg::INVALID_ESCAPE,
                                   YAML::ErrorMsg::YAML_VERSION}) {
    if (message.rfind(quoting, 0) != 0) continue;
    std::string_view bare = quoting;
    while (!bare.empty() && (bare.back() == ' ' || bare.back() == ':')) bare.remove_suffix(1);
    return std::string(bare);
  }
  return message;
}

ReadError syntax_error(std::string message, Mark mark) {
  std::string unquoted = without_quote(message);
  // The position is written into both texts, and the ReadError's own mark stays empty.
  if (mark.line > 0) {
    const std::string at = " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
    message += at;
    unquoted += at;
  }
  return ReadError{std::move(message), {}, {}, std::move(unquoted)};
}

std::size_t count_nodes(const Node& n) {
  // Counts the node itself plus every item, key and value below it: a mapping with one scalar
  // entry counts 3.
  std::size_t total = 1;
  for (const Node& item : n.items()) total += count_nodes(item);
  for (const Entry& e : n.entries()) total += count_nodes(e.key) + count_nodes(e.value);
  return total;
}

bool is_break_or_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position of a scalar's first character, past any tag and anchor.
std::size_t scalar_start(const std::string& src, std::size_t pos) {
  // Skips whitespace and any tag or anchor token, such as `!!str` or `&a`, to reach the scalar's
  // first character.
  while (pos < src.size()) {
    char c = src[pos];
    if (is_break_or_blank(c)) {
      ++pos;
    } else if (c == '!' || c == '&') {
      while (pos < src.size() && !is_break_or_blank(src[pos])) ++pos;
    } else {
      break;
    }
  }
  return pos;
}

// Whether the quoted scalar opening at `pos` is closed before the end of
// the text (the parser accepts a double-quoted scalar cut off by the end).
bool quote_closed(const std::string& src, std::size_t pos) {
  char q = src[pos];
  for (std::size_t i = pos + 1; i < src.size(); ++i) {
    // In a double-quoted scalar, a backslash skips the next character, so an escaped quote does
    // not close it.
    if (q == '"' && src[i] == '\\') {
      ++i;
    } else if (src[i] == q) {
      // In a single-quoted scalar, a doubled quote is an escaped quote: in 'it''s', only the last
      // quote closes it.
      if (q == '\'' && i + 1 < src.size() && src[i + 1] == '\'') {
        ++i;
        continue;
      }
      return true;
    }
  }
  return false;
}

std::string null_word_at(const std::string& src, std::size_t pos) {
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (src.compare(pos, word.size(), word) != 0) continue;
    std::size_t end = pos + word.size();
    // The word counts only when a delimiter follows it, so "nullable" does not match and "" is
    // returned.
    if (end == src.size() || is_break_or_blank(src[end]) || src[end] == ',' || src[end] == ']' ||
        src[end] == '}' || src[end] == '#' || src[end] == ':')
      return std::string(word);
  }
  return "";
}

class TreeBuilder : public YAML::EventHandler {
 public:
  TreeBuilder(const std::string& source, std::size_t& budget) : src_(source), budget_(budget) {}

  std::optional<Node> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  // The word is recovered from the source so that the node's text tells `key:` apart from `key:
  // null` (see is_empty_plain).
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    std::string word;
    if (mark.pos >= 0 && static_cast<std::size_t>(mark.pos) < src_.size())
      word = null_word_at(src_, static_cast<std::size_t>(mark.pos));
    add(Node::resolved(Type::Null, std::move(word), to_mark(mark)), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end())
      throw BuildFailure{syntax_error("unknown anchor", to_mark(mark))};
    // The whole copy is charged to the budget: an anchor of 10 nodes used by 3 aliases consumes
    // 30.
    std::size_t n = count_nodes(it->second);
    if (n > budget_) throw BuildFailure{syntax_error("repetition limit exceeded", to_mark(mark))};
    budget_ -= n;
    Node copy = it->second;
    copy.set_mark(to_mark(mark));
    // The copy is not registered under an anchor again.
    add(std::move(copy), YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Mark m = to_mark(mark);
    // yaml-cpp tags non-plain scalars with "!". The source is checked as well, and an unclosed
    // quote that the parser would accept is rejected.
    bool quoted = tag == "!";
    if (mark.pos >= 0) {
      std::size_t start = scalar_start(src_, static_cast<std::size_t>(mark.pos));
      if (start < src_.size() && (src_[start] == '"' || src_[start] == '\'')) {
        quoted = true;
        if (!quote_closed(src_, start))
          throw BuildFailure{syntax_error("unterminated quoted scalar", m)};
      }
    }
    static const std::string core = "tag:yaml.org,2002:";
    Node node;
    // A core tag such as `!!int` chooses the type outright. A core name other than null, bool, int
    // or float reads as a string.
    if (tag.rfind(core, 0) == 0) {
      std::string_view name = std::string_view(tag).substr(core.size());
      Type type = Type::String;
      if (name == "null") type = Type::Null;
      else if (name == "bool") type = Type::Bool;
      else if (name == "int") type = Type::Int;
      else if (name == "float") type = Type::Float;
      node = Node::resolved(type, value, m);
      if (!node.valid())
        throw BuildFailure{syntax_error("invalid value for tag !!" + std::string(name), m)};
    } else {
      node = Node::scalar(value, quoted, m);
    }
    add(std::move(node), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Node n = Node::sequence();
    n.set_mark(to_mark(mark));
    stack_.push_back(Frame{std::move(n), anchor, false, {}});
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Node n = Node::mapping();
    n.set_mark(to_mark(mark));
    stack_.push_back(Frame{std::move(n), anchor, false, {}});
  }
  void OnMapEnd() override { close(); }

 private:
  // In a mapping, have_key alternates: the first node added becomes the pending key, and the next
  // one is paired with it as its value.
  struct Frame {
    Node node;
    YAML::anchor_t anchor;
    bool have_key;
    Node key;
  };

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(f.node), f.anchor);
  }

  void add(Node node, YAML::anchor_t anchor) {
    // The anchor keeps its own copy before the node is moved into its parent.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
    if (stack_.empty()) {
      root = std::move(node);
      return;
    }
    Frame& top = stack_.back();
    if (top.node.is_sequence()) {
      top.node.mutable_items().push_back(std::move(node));
    } else if (!top.have_key) {
      top.key = std::move(node);
      top.have_key = true;
    } else {
      top.node.mutable_entries().push_back(Entry{std::move(top.key), std::move(node)});
      top.have_key = false;
    }
  }

  const std::string& src_;
  std::size_t& budget_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Node> anchors_;
};

}  // namespace

struct DocumentStream::Impl {
  // Members are initialised in declaration order. The stream copies text after it is set, and the
  // parser reads from the stream, so this order must stay. TreeBuilder indexes this same text by
  // the parser's byte positions.
  explicit Impl(std::string t) : text(std::move(t)), in(text), parser(in) {}
  std::string text;
  std::istringstream in;
  YAML::Parser parser;
  bool done = false;
  // The budget belongs to the stream, not to one document, so aliases in later documents draw on
  // what earlier ones left.
  std::size_t budget = kAliasNodeBudget;
};

DocumentStream::DocumentStream(std::string text) : impl_(std::make_unique<Impl>(std::move(text))) {}

DocumentStream::~DocumentStream() = default;

Expected<std::optional<Node>, ReadError> DocumentStream::next() {
  // After the last document or any error, every further call returns an empty result.
  if (impl_->done) return std::optional<Node>();
  TreeBuilder builder(impl_->text, impl_->budget);
  try {
    if (!impl_->parser.HandleNextDocument(builder)) {
      impl_->done = true;
      return std::optional<Node>();
    }
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own text for it is "bad file".
    impl_->done = true;
    return fail(syntax_error("nesting too deep", to_mark(e.mark)));
  } catch (const YAML::Exception& e) {
    impl_->done = true;
    return fail(syntax_error(e.msg, to_mark(e.mark)));
  } catch (const BuildFailure& e) {
    impl_->done = true;
    return fail(e.error);
  }
  // A document with no content yields a null node.
  return std::optional<Node>(builder.root ? std::move(*builder.root) : Node::null());
}

Expected<Node, ReadError> load_single(std::string text) {
  DocumentStream stream(std::move(text));
  auto first = TARV_TRY(stream.next());
  // A text with no document at all fails here.
  if (!first) return fail(ReadError::plain("EOF while parsing a value"));
  // A second document is parsed only to find out whether one exists, and its presence is an error.
  auto second = TARV_TRY(stream.next());
  if (second)
    return fail(ReadError::plain("deserializing from YAML containing more than one document is not supported"));
  return std::move(*first);
}

}  // namespace tarv::platform::yaml
