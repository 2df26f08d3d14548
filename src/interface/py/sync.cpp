// g++ 12 reports a false mismatched-new-delete when it inlines a
// coroutine frame's allocation into block_on's wrapper.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "interface/py/functions.hpp"
#include "interface/py/interrupt.hpp"
#include "interface/sync/execute.hpp"
#include "interface/sync/propose.hpp"
#include "interface/sync/serialize.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/platform/json/node.hpp"

namespace tarv::py {
namespace {

std::optional<std::filesystem::path> opt_path(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(std::move(*text));
}

// The member `key` of an object node; a key given twice counts with its
// last value, as in a generic JSON value.
const platform::json::Node* member(const platform::json::Node& object, std::string_view key) {
  const platform::json::Node* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

}  // namespace

// propose_sync(target_dir, selectors, sync_type, stages=None, cache_dir=None):
// one proposal per selected asset, each with the asset's compiled text
// under "_yaml" for execute_sync_proposal.
PyObject* propose_sync(const Args& a) {
  auto runtime = async::Runtime::create();
  if (!runtime) return raise_runtime(runtime.error());
  auto proposals = block_on_interruptible(
      **runtime, interface::sync::propose_sync_all(a.text(0), a.list(1), a.text(2), a.opt_text(3),
                                                   opt_path(a.opt_text(4)), std::nullopt, std::nullopt));
  (*runtime)->shutdown();
  if (!proposals) return nullptr;  // interrupted
  if (!*proposals) return to_py_err(proposals->error());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& proposal : **proposals) {
    nlohmann::json object = interface::sync::to_json(proposal);
    object["_yaml"] = proposal.compiled_yaml;
    out.push_back(std::move(object));
  }
  try {
    return text_result(out.dump());
  } catch (const nlohmann::json::exception& e) {
    return raise_runtime(e.what());
  }
}

// execute_sync_proposal(proposal_json, sync_type, stages=None, cache_dir=None, force=False):
// runs the sync of the compiled asset the proposal carries, on the shared
// runtime, without a log store.
PyObject* execute_sync_proposal(const Args& a) {
  auto proposal = platform::json::parse(a.text(0));
  if (!proposal) return raise_runtime(proposal.error().display());
  const platform::json::Node* yaml = proposal->is_object() ? member(*proposal, "_yaml") : nullptr;
  if (!yaml || !yaml->is_string()) return raise_runtime("proposal missing _yaml field");
  std::optional<std::string> evaluation_id;
  if (const auto* evaluation = member(*proposal, "evaluation"); evaluation && evaluation->is_object()) {
    if (const auto* id = member(*evaluation, "evaluationId"); id && id->is_string()) evaluation_id = id->text;
  }
  interface::sync::SyncOptions options;
  options.sync_type = a.text(1);
  options.stage_list = a.opt_text(2);
  options.evaluation_id = std::move(evaluation_id);
  options.force = a.flag(4);
  options.cache_dir = opt_path(a.opt_text(3));
  auto& runtime = async::shared_runtime();
  auto result =
      block_on_interruptible(runtime, interface::sync::sync_from_compiled(yaml->text, std::move(options)));
  if (!result) return nullptr;  // interrupted: the sync was cancelled
  if (!*result) return to_py_err(result->error());
  auto text = std::visit([](const auto& outcome) { return interface::sync::serialize(outcome); }, **result);
  if (!text) return to_py_err(text.error());
  return text_result(*text);
}

}  // namespace tarv::py
