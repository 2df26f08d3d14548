#include "runtime/platform/json/strict.hpp"

#include <nlohmann/json.hpp>

#include "runtime/platform/json/decode.hpp"

namespace tarv::platform::json {

Result<nlohmann::json> to_generic(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return nlohmann::json(nullptr);
    case Node::Kind::Boolean: return nlohmann::json(node.boolean);
    case Node::Kind::Integer: return nlohmann::json(node.integer);
    case Node::Kind::Unsigned: return nlohmann::json(node.unsigned_value);
    case Node::Kind::Float: return nlohmann::json(node.number);
    case Node::Kind::String: return nlohmann::json(node.text);
    case Node::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : node.items) out.push_back(TARV_TRY(to_generic(item)));
      return out;
    }
    case Node::Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& m : node.members) {
        if (out.contains(m.key)) return fail(duplicate_field(m.key, m.key_end));
        out[m.key] = TARV_TRY(to_generic(m.value));
      }
      return out;
    }
  }
  return nlohmann::json(nullptr);
}

namespace {

bool fill_generic(const Value& v, nlohmann::json& out) {
  switch (v.kind()) {
    case Node::Kind::Null: out = nullptr; return true;
    case Node::Kind::Boolean: out = v.boolean(); return true;
    case Node::Kind::Integer: out = v.integer(); return true;
    case Node::Kind::Unsigned: out = v.unsigned_value(); return true;
    case Node::Kind::Float: out = v.number(); return true;
    case Node::Kind::String: out = std::string(v.text()); return true;
    case Node::Kind::Array: {
      out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(v.count());
      for (Value item : v.items())
        if (!fill_generic(item, items.emplace_back())) return false;
      return true;
    }
    case Node::Kind::Object: {
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for (const auto& m : v.members()) {
        auto [at, added] = members.try_emplace(std::string(m.key));
        if (!added || !fill_generic(m.value, at->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> to_generic(const Value& value) {
  nlohmann::json out;
  if (!fill_generic(value, out)) return refused();
  return out;
}

Expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  if (auto doc = Document::read(text)) {
    if (auto value = to_generic(doc->root())) return std::move(value).value();
  }
  auto node = parse(text);
  if (!node) return fail(node.error().display());
  auto value = to_generic(*node);
  if (!value) return fail(value.error().display());
  return std::move(value).value();
}

Result<void> decode(const Node& n, nlohmann::json& out) {
  out = TARV_TRY(to_generic(n));
  return {};
}

Result<void> decode(const Value& v, nlohmann::json& out) {
  out = TARV_TRY(to_generic(v));
  return {};
}

}  // namespace tarv::platform::json
