// Resource-file text for compile tests.
#pragma once

#include <string>

namespace tarv::test {

// One resource document with the given kind, name and spec text (the text
// after "spec:", starting with a newline for a block or a space for flow).
inline std::string resource_doc(const std::string& kind, const std::string& name,
                                const std::string& spec) {
  return "apiVersion: tarv.dev/v1alpha1\nkind: " + kind + "\nmetadata:\n  name: " + name +
         "\nspec:" + spec + "\n";
}

// A Sync resource running `program` with no arguments.
inline std::string sync_doc(const std::string& name, const std::string& program = "echo") {
  return resource_doc("Sync", name, "\n  run:\n    type: Command\n    args: [" + program + "]");
}

// A Conditions resource with one SQL condition named `condition`.
inline std::string conditions_doc(const std::string& name, const std::string& condition = "c") {
  return resource_doc("Conditions", name,
                      "\n  - type: SQL\n    name: " + condition + "\n    query: select true");
}

}  // namespace tarv::test
