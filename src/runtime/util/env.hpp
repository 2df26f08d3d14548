// Reading the process environment, and changing it where a program must.
//
// setenv and unsetenv may move the array of variables the C library
// keeps and free the old one, so a thread walking the array while another
// changes it reads freed memory. Every read and change of this program's
// own goes through one lock here: the process runner's copy for a child
// included. (A library's own getenv, or a host language changing the
// environment behind this code, is not covered by it.)
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarv {

// The variable's value; unset and empty both read as none.
std::optional<std::string> env_value(const char* name);

// The variable's value as set, empty included; none when unset.
std::optional<std::string> env_entry(const char* name);

// Every variable, "NAME=value", in the environment's order.
std::vector<std::string> env_snapshot();

// Sets the variable (`value` nullptr unsets it).
void set_env(const char* name, const char* value);

}  // namespace tarv
