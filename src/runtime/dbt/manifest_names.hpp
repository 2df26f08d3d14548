// The rule of the names a dbt project hands over. Model, source and test
// names of its manifest become asset and condition names, the template
// value "{{ asset.modelName }}" (which users put into shell commands of
// their own) and dbt arguments ("--select NAME"), and its project name
// becomes an Origin name, part of every asset name made from it: they may
// carry no shell or template syntax and no option.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarv::dbt {

// Why `name` is refused, or nothing when it passes: it must not be empty,
// may hold only letters and digits (of any script), '_', '-' and '.', and
// must not begin with '-'.
std::optional<std::string> manifest_name_problem(std::string_view name);

}  // namespace tarv::dbt
