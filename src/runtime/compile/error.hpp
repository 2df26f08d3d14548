// The failure of compilation and of every read of the compiled target
// directory. Each code has one fixed display text.
#pragma once

#include <optional>
#include <string>

#include "runtime/kind/error.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::compile {

struct CompileError {
  enum class Code {
    Io,                 // "failed to read assets directory: {message}"
    Parse,              // the KindError's text alone
    UnresolvedRef,      // "unresolved reference: {kind} '{name}' not found", then
                        // " (referred to by {referrer})" when the referrer is known
    Duplicate,          // "duplicate resource: {kind} '{name}' defined more than once"
    Cycle,              // "dependency cycle detected involving '{name}'"
    OriginExpansion,    // "origin expansion failed: {message}"
    Manifest,           // "manifest.json parse error: {message}"
    InvalidKindFilter,  // "invalid kind filter: '{message}'. Valid values: ..."
    DbtCloud,           // "dbt Cloud API error: {message}"
    Runtime,            // "failed to create async runtime: {message}"
    SharedStateFile,    // "assets '{name}' and '{other}' would share the state file '{message}'"
    Write,              // the message as it stands, naming the operation and the file
  };

  Code code = Code::Io;
  std::string kind;     // UnresolvedRef, Duplicate: the resource kind text
  std::string name;     // UnresolvedRef, Duplicate, Cycle: the name
  std::string message;  // the other codes with a text: the held text (SharedStateFile: the file)
  std::optional<kind::KindError> parse;  // Parse
  std::string other;    // SharedStateFile: the second asset
  // UnresolvedRef: what names the missing resource and where it is
  // written ("Asset 'orders' in resources/orders.yaml"); empty when unknown.
  std::string referrer;

  std::string display() const;

  static CompileError io(std::string message) { return {Code::Io, {}, {}, std::move(message), {}}; }
  // An I/O error's text; one that names its path says where
  // ("failed to read assets directory: {path}: {text}").
  static CompileError io(const IoError& error) { return io(error.display()); }
  static CompileError parse_error(kind::KindError e) {
    return {Code::Parse, {}, {}, {}, std::move(e)};
  }
  static CompileError unresolved_ref(std::string kind, std::string name) {
    return {Code::UnresolvedRef, std::move(kind), std::move(name), {}, {}};
  }
  // The same error, naming what refers to the missing resource.
  CompileError referred_to_by(std::string by) && {
    if (code == Code::UnresolvedRef) referrer = std::move(by);
    return std::move(*this);
  }
  static CompileError duplicate(std::string kind, std::string name) {
    return {Code::Duplicate, std::move(kind), std::move(name), {}, {}};
  }
  static CompileError cycle(std::string asset) { return {Code::Cycle, {}, std::move(asset), {}, {}}; }
  // Two assets whose state would live in one file, `file` relative to the
  // state directory.
  static CompileError shared_state_file(std::string asset, std::string other, std::string file) {
    return {Code::SharedStateFile, {}, std::move(asset), std::move(file), {}, std::move(other)};
  }
  // Writing the target directory failed: "failed to write {path}: {text}".
  static CompileError write_failure(std::string message) { return with_text(Code::Write, std::move(message)); }
  static CompileError with_text(Code code, std::string message) {
    return {code, {}, {}, std::move(message), {}};
  }
};

}  // namespace tarv::compile
