#include "runtime/platform/json/strict.hpp"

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

Expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  auto node = parse(text);
  if (!node) return fail(node.error().display());
  auto value = to_generic(*node);
  if (!value) return fail(value.error().display());
  return std::move(value).value();
}

}  // namespace tarv::platform::json
