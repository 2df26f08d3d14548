#include "runtime/serve/state.hpp"

#include "runtime/compile/compiled.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/evaluate/records.hpp"
#include "runtime/log/event.hpp"
#include "runtime/platform/time/rfc3339.hpp"
#include "runtime/serve/controller_inputs.hpp"
#include "runtime/serve/suspended.hpp"
#include "runtime/storage/error.hpp"
#include "runtime/storage/stores.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"

namespace tarv::serve {

namespace {

// Field values are only built for events the filter lets through: the
// state machine runs once per event of a busy controller.
bool logs(log::Level level) { return log::enabled(level, kStateTarget); }

const char* bool_text(bool b) { return b ? "true" : "false"; }

std::uint64_t ready_conditions(const evaluate::AssetEvalResult& result) {
  std::uint64_t n = 0;
  for (const auto& c : result.conditions) n += c.status.is_ready() ? 1 : 0;
  return n;
}

}  // namespace

void suspend_asset(storage::SuspendedStore& store, const std::string& asset, const std::string& reason,
                   const std::optional<std::string>& execution_id) {
  SuspendedInfo info{asset, reason, platform::time::now_rfc3339(), execution_id};
  if (auto written = store.write(info); !written)
    log::warn(kStateTarget, "failed to write suspended flag", {{"asset", asset}, {"error", written.error().display()}});
}

ServeState::ServeState(const std::vector<compile::GraphEdge>& edges, std::shared_ptr<storage::SuspendedStore> store,
                       std::shared_ptr<const MonotonicClock> clock)
    : suspended_store_(std::move(store)), clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()) {
  auto maps = build_edge_maps(edges);
  downstream_ = std::move(maps.downstream);
  upstream_ = std::move(maps.upstream);
}

void ServeState::restore_readiness(const std::map<std::string, bool>& entries) {
  for (const auto& [asset, ready] : entries) readiness_.insert_or_assign(asset, ready);
}

void ServeState::register_assets(const std::vector<AssetEntry>& assets) {
  const Instant t = now();
  for (const auto& a : assets) {
    if (!is_ready(a.name) && all_upstreams_ready(a.name)) eval_queue_.enqueue(a.name);
    if (a.interval) scheduler_.register_asset(a.name, a.interval->as_nanoseconds(), t);
    asset_flags_.insert_or_assign(a.name, AssetFlags{a.auto_sync, a.has_on_drift});
  }
}

bool ServeState::is_ready(const std::string& asset) const {
  auto it = readiness_.find(asset);
  return it != readiness_.end() && it->second;
}

bool ServeState::all_upstreams_ready(const std::string& asset) const {
  auto it = upstream_.find(asset);
  if (it == upstream_.end()) return true;
  for (const auto& up : it->second)
    if (!is_ready(up)) return false;
  return true;
}

void ServeState::enqueue_due() {
  auto due = scheduler_.earliest();
  if (!due) return;
  const std::string asset = *due->asset;  // the pointer dies with the reschedule
  scheduler_.reschedule(asset, now());
  if (in_flight_evaluations_.count(asset)) return;
  if (all_upstreams_ready(asset)) {
    eval_queue_.enqueue(asset);
  } else if (logs(log::Level::Debug)) {
    log::debug(kStateTarget, "evaluate skipped: upstream not ready", {{"asset", asset}});
  }
}

std::optional<Instant> ServeState::next_due_instant() const {
  auto due = scheduler_.earliest();
  if (!due) return std::nullopt;
  return due->at;
}

std::optional<std::string> ServeState::next_spawnable(std::optional<std::size_t> limit) {
  if (limit && in_flight_evaluations_.size() >= *limit) return std::nullopt;
  while (auto name = eval_queue_.dequeue()) {
    if (in_flight_evaluations_.insert(*name).second) return name;
  }
  return std::nullopt;
}

std::optional<std::string> ServeState::next_syncable(std::optional<std::size_t> limit) {
  if (limit && in_flight_syncs_.size() >= *limit) return std::nullopt;
  std::vector<std::string> running;
  std::optional<std::string> picked;
  while (auto name = sync_queue_.dequeue()) {
    if (in_flight_syncs_.count(*name)) {
      running.push_back(std::move(*name));
      continue;
    }
    in_flight_syncs_.insert(*name);
    picked = std::move(name);
    break;
  }
  for (const auto& name : running) sync_queue_.enqueue(name);
  return picked;
}

bool ServeState::request_sync(const std::string& asset) {
  auto flags = asset_flags_.find(asset);
  if (flags == asset_flags_.end()) return false;
  auto exists = suspended_store_->exists(asset);
  const bool suspended = exists && *exists;
  if (!flags->second.auto_sync || !flags->second.has_on_drift) return false;
  if (in_flight_syncs_.count(asset)) return false;
  if (suspended) return false;
  if (guardrail_.is_backoff_active(asset, now())) return false;
  return sync_queue_.enqueue(asset);
}

std::optional<SuspendedEvent> ServeState::on_evaluate_complete(const std::string& asset,
                                                               const EvaluateCompletion& outcome) {
  if (!outcome) {
    log::error(kStateTarget, "evaluation failed", {{"asset", asset}, {"error", outcome.error().display()}});
    return apply_evaluation(asset, false, 0);
  }
  if (logs(log::Level::Info))
    log::info(kStateTarget, "evaluated", {{"asset", asset}, {"ready", bool_text(outcome->ready)}});
  return apply_evaluation(asset, outcome->ready, ready_conditions(*outcome));
}

std::optional<SuspendedEvent> ServeState::apply_evaluation(const std::string& asset, bool ready,
                                                           std::uint64_t ready_count) {
  in_flight_evaluations_.erase(asset);
  scheduler_.reschedule(asset, now());

  std::optional<SuspendedEvent> suspended;
  if (post_sync_.erase(asset)) {
    auto previous = ready_counts_.find(asset);
    if (previous != ready_counts_.end() && previous->second > ready_count) {
      std::string reason = "degradation after sync: ready conditions " + std::to_string(previous->second) +
                           " \xE2\x86\x92 " + std::to_string(ready_count);
      suspend_asset(*suspended_store_, asset, reason, std::nullopt);
      suspended = SuspendedEvent{asset, std::move(reason)};
    }
  }
  ready_counts_.insert_or_assign(asset, ready_count);

  if (ready) {
    try_auto_unsuspend(asset);
  } else {
    request_sync(asset);
  }

  auto [entry, first] = readiness_.try_emplace(asset, ready);
  const bool was_ready = !first && entry->second;
  entry->second = ready;
  if (ready && !was_ready) propagate_ready(asset);
  return suspended;
}

void ServeState::propagate_ready(const std::string& asset) {
  auto it = downstream_.find(asset);
  if (it == downstream_.end()) return;
  std::vector<const std::string*> accepted;
  for (const auto& dependent : it->second)
    if (request_sync(dependent)) accepted.push_back(&dependent);
  if (!logs(log::Level::Debug)) return;
  for (const auto* dependent : accepted)
    log::debug(kStateTarget, "propagating to downstream", {{"downstream", *dependent}});
}

void ServeState::try_auto_unsuspend(const std::string& asset) {
  auto exists = suspended_store_->exists(asset);
  if (!exists || !*exists) return;
  if (auto removed = suspended_store_->remove(asset); !removed) {
    log::warn(kStateTarget, "failed to remove suspended flag", {{"asset", asset}, {"error", removed.error().display()}});
    return;
  }
  log::info(kStateTarget, "asset is Ready, auto-unsuspending", {{"asset", asset}});
  guardrail_.record_sync_success(asset);
}

std::optional<SuspendedEvent> ServeState::on_sync_complete(const std::string& asset, const SyncCompletion& outcome) {
  if (!outcome) {
    log::error(kStateTarget, "sync failed", {{"asset", asset}, {"error", outcome.error().display()}});
    return apply_sync_end(asset, false, std::nullopt);
  }
  if (logs(log::Level::Info))
    log::info(kStateTarget, "sync completed", {{"asset", asset}, {"success", bool_text(outcome->success)}});
  return apply_sync_end(asset, outcome->success, outcome->execution_id);
}

std::optional<SuspendedEvent> ServeState::apply_sync_end(const std::string& asset, bool success,
                                                         const std::optional<std::string>& execution_id) {
  in_flight_syncs_.erase(asset);
  std::optional<SuspendedEvent> suspended;
  if (success) {
    guardrail_.record_sync_success(asset);
  } else {
    const std::uint32_t failures = guardrail_.record_sync_failure(asset, now());
    if (failures >= 3) {
      std::string reason = std::to_string(failures) + " consecutive sync failures";
      suspend_asset(*suspended_store_, asset, reason, execution_id);
      suspended = SuspendedEvent{asset, std::move(reason)};
    }
  }
  post_sync_.insert(asset);
  eval_queue_.enqueue(asset);
  return suspended;
}

bool ServeState::release_evaluation(const std::string& asset) {
  if (!in_flight_evaluations_.count(asset)) return false;
  log::warn(kStateTarget, "evaluation task ended abnormally", {{"asset", asset}});
  in_flight_evaluations_.erase(asset);
  scheduler_.reschedule(asset, now());
  return true;
}

std::optional<SuspendedEvent> ServeState::release_sync(const std::string& asset) {
  if (!in_flight_syncs_.count(asset)) return std::nullopt;
  log::error(kStateTarget, "sync task ended abnormally", {{"asset", asset}});
  return apply_sync_end(asset, false, std::nullopt);
}

std::map<std::string, bool> ServeState::own_readiness() const {
  std::map<std::string, bool> out;
  for (const auto& [asset, flags] : asset_flags_) {
    (void)flags;
    if (auto it = readiness_.find(asset); it != readiness_.end()) out.emplace(asset, it->second);
  }
  return out;
}

}  // namespace tarv::serve
