/*
 * Reads command words and environments as ordinary YAML lists and maps, then scans every word,
 * name and value for a NUL byte. The first one found fails the whole read, reported at the list or
 * map node with the field quoted.
 */
#include "runtime/kind/command_text.hpp"

namespace tarv::kind {

namespace yaml = platform::yaml;

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

yaml::ReadError nul_error(const yaml::Node& at, std::string_view field) {
  return yaml::custom_error(at, "embedded NUL byte in `" + std::string(field) + "`");
}

}  // namespace

Expected<std::vector<std::string>, yaml::ReadError> CommandWords::operator()(const yaml::Node& node,
                                                                             yaml::Scalars scalars) const {
  auto words = TARV_TRY(yaml::read<std::vector<std::string>>(node, scalars));
  for (const auto& word : words) {
    if (holds_nul(word)) return fail(nul_error(node, field));
  }
  return words;
}

Expected<std::unordered_map<std::string, std::string>, yaml::ReadError> CommandEnv::operator()(
    const yaml::Node& node, yaml::Scalars scalars) const {
  // The extra parentheses keep the comma in the map's template arguments from splitting the
  // macro's argument.
  auto env = TARV_TRY((yaml::read<std::unordered_map<std::string, std::string>>(node, scalars)));
  for (const auto& [name, value] : env) {
    if (holds_nul(name) || holds_nul(value)) return fail(nul_error(node, field));
  }
  return env;
}

}  // namespace tarv::kind
