#include "runtime/serve/state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "runtime/compile/compiled.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/platform/time/rfc3339.hpp"
#include "runtime/serve/controller_inputs.hpp"
#include "runtime/serve/suspension_reason.hpp"
#include "runtime/storage/suspended.hpp"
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

bool skipped_for_lock(const sync::SyncExecutionResult& result) { return result.success && result.stages.empty(); }

namespace {

// A sync error raised before the sync could run anything: what the
// asset's compiled file says could not be used.
bool ran_nothing(const sync::SyncError& error) {
  return error.code == sync::SyncError::Code::ParseCompiledAsset || error.code == sync::SyncError::Code::SpecNotDefined;
}

}  // namespace

ServeState::ServeState(const std::vector<compile::GraphEdge>& edges, std::shared_ptr<storage::SuspendedStore> store,
                       std::shared_ptr<const MonotonicClock> clock)
    : suspended_store_(std::move(store)), clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()) {
  // Ids in the order the edges name the assets, so that related assets
  // tend to sit near each other.
  for (const auto& e : edges) {
    intern(e.from);
    intern(e.to);
  }
  auto maps = build_edge_maps(edges);
  downstream_ = std::move(maps.downstream);
  upstream_ = std::move(maps.upstream);
  downstream_ids_ = link(downstream_);
  upstream_ids_ = link(upstream_);
  for (Id id = 0; id < slots_.size(); ++id) {
    slots_[id].upstream_begin = upstream_ids_.begin[id];
    slots_[id].upstream_end = upstream_ids_.begin[id + 1];
  }
}

ServeState::Links ServeState::link(const NameLists& lists) {
  std::vector<const std::vector<std::string>*> by_id(slots_.size(), nullptr);
  for (const auto& [asset, names] : lists) by_id[intern(asset)] = &names;
  Links links;
  links.begin.reserve(by_id.size() + 1);
  for (const auto* names : by_id) {
    links.begin.push_back(static_cast<std::uint32_t>(links.ids.size()));
    if (names)
      for (const auto& name : *names) links.ids.push_back(*find_id(name));
  }
  links.begin.push_back(static_cast<std::uint32_t>(links.ids.size()));
  return links;
}

ServeState::Id ServeState::intern(const std::string& asset) {
  auto [it, added] = ids_.try_emplace(asset, static_cast<Id>(slots_.size()));
  if (added) {
    slots_.emplace_back().name = asset;
    marks_.push_back(0);
    failures_.push_back(0);
    sync_baseline_.emplace_back();
  }
  return it->second;
}

std::optional<ServeState::Id> ServeState::find_id(const std::string& asset) const {
  auto it = ids_.find(asset);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> ServeState::find_running(const std::string& asset, const RunningIds& table) const {
  return table.find(RunningIds::hash(asset), asset, [this](Id id) -> const std::string& { return slots_[id].name; });
}

ServeState::Id ServeState::take_running(const std::string& asset, RunningIds& running, Marks flag) {
  auto at = find_running(asset, running);
  if (!at) return intern(asset);
  const Id id = running.id_at(*at);
  running.erase_at(*at);
  marks_[id] = static_cast<Marks>(marks_[id] & ~flag);
  return id;
}

void ServeState::start(const std::string& asset, Id id, RunningIds& table, Marks flag) {
  marks_[id] |= flag;
  table.insert(RunningIds::hash(asset), id);
}

void ServeState::restore_readiness(const std::map<std::string, bool>& entries) {
  for (const auto& [asset, ready] : entries) set_readiness(intern(asset), ready);
}

void ServeState::register_assets(const std::vector<AssetEntry>& assets) {
  const Instant t = now();
  for (const auto& a : assets) {
    const Id id = intern(a.name);
    if (!is(id, kReady) && upstreams_ready(id)) eval_queue_.enqueue(a.name, id);
    if (a.interval) {
      scheduler_.register_asset(a.name, a.interval->as_nanoseconds(), t, id);
      slots_[id].has_timer = true;
    }
    const AssetFlags flags{a.auto_sync, a.has_on_drift};
    asset_flags_.insert_or_assign(a.name, flags);
    slots_[id].flags = flags;
    slots_[id].registered = true;
  }
}

bool ServeState::upstreams_ready(const Slot& slot) const {
  const Id* ids = upstream_ids_.ids.data();
  for (std::uint32_t at = slot.upstream_begin; at != slot.upstream_end; ++at)
    if (!is(ids[at], kReady)) return false;
  return true;
}

bool ServeState::all_upstreams_ready(const std::string& asset) const {
  auto id = find_id(asset);
  return !id || upstreams_ready(*id);
}

void ServeState::enqueue_due() {
  auto due = scheduler_.earliest_timer();
  if (!due) return;
  const Id id = due->index;
  const Slot& slot = slots_[id];
  // Its upstreams' ids are read after the reschedule: their load overlaps it.
  __builtin_prefetch(upstream_ids_.ids.data() + slot.upstream_begin);
  scheduler_.reschedule(id, now());
  if (is(id, kEvaluating)) return;
  if (upstreams_ready(slot)) {
    eval_queue_.enqueue(slot.name, id);
  } else if (logs(log::Level::Debug)) {
    log::debug(kStateTarget, "evaluate skipped: upstream not ready", {{"asset", slot.name}});
  }
  // The next timer step is most likely of the asset now due first: what
  // it reads is on its way by then.
  if (auto next = scheduler_.earliest_timer()) prefetch(next->index);
}

void ServeState::prefetch(Id id) const { __builtin_prefetch(&slots_[id]); }

std::optional<Instant> ServeState::next_due_instant() const {
  std::optional<Instant> retry;
  // While a write is under way the next one is not due before its end.
  if (!writing_suspensions_)
    for (const auto& [id, pending] : unstored_)
      if (!retry || pending.retry_at < *retry) retry = pending.retry_at;
  auto due = scheduler_.earliest_timer();
  if (!due) return retry;
  // The timer step that follows reads the asset's record: a controller
  // waiting for the instant has it in the cache by then.
  __builtin_prefetch(&slots_[due->index]);
  if (retry && *retry < due->at) return retry;
  return due->at;
}

std::optional<std::string> ServeState::next_spawnable(std::optional<std::size_t> limit) {
  if (limit && evaluating_ids_.size() >= *limit) return std::nullopt;
  while (auto next = eval_queue_.dequeue_tagged()) {
    if (is(next->tag, kEvaluating)) continue;
    start(next->name, next->tag, evaluating_ids_, kEvaluating);
    // Its completion reads the asset's record and timer: queued long ago,
    // they are on their way again by then.
    prefetch(next->tag);
    scheduler_.prefetch(next->tag);
    return std::move(next->name);
  }
  return std::nullopt;
}

std::optional<std::string> ServeState::next_syncable(std::optional<std::size_t> limit) {
  if (limit && syncing_ids_.size() >= *limit) return std::nullopt;
  std::vector<WorkQueue::Tagged> running;
  std::optional<std::string> picked;
  while (auto next = sync_queue_.dequeue_tagged()) {
    if (is(next->tag, kSyncing)) {
      running.push_back(std::move(*next));
      continue;
    }
    // Queued before its suspension was decided: the suspension holds
    // from that moment, stored or not.
    if (!unstored_.empty() && unstored_.count(next->tag) != 0) continue;
    start(next->name, next->tag, syncing_ids_, kSyncing);
    const Slot& slot = slots_[next->tag];
    sync_baseline_[next->tag] = slot.has_ready_count ? std::optional(slot.ready_count) : std::nullopt;
    picked = std::move(next->name);
    break;
  }
  for (const auto& r : running) sync_queue_.enqueue(r.name, r.tag);
  return picked;
}

bool ServeState::request_sync(const std::string& asset) {
  auto id = find_id(asset);
  return id && request_sync_id(*id);
}

bool ServeState::request_sync_id(Id id) {
  Slot& slot = slots_[id];
  if (!slot.registered) return false;
  auto exists = suspended_store_->exists(slot.name);
  if (exists) slot.suspension_unknown = false;
  if (!slot.flags.auto_sync || !slot.flags.has_on_drift) return false;
  if (is(id, kSyncing)) return false;
  if (!unstored_.empty() && unstored_.count(id) != 0) return false;  // suspended, not stored yet
  if (!exists) {
    // A halt may be what the store cannot show: no sync until it answers.
    if (!std::exchange(slot.suspension_unknown, true))
      log::warn(kStateTarget, "cannot tell whether the asset is suspended, no sync for now",
                {{"asset", slot.name}, {"error", exists.error().display()}});
    return false;
  }
  if (*exists) return false;
  if (now() < slot.backoff_until) return false;
  return sync_queue_.enqueue(slot.name, id);
}

void ServeState::on_evaluate_complete(const std::string& asset, const EvaluateCompletion& outcome) {
  if (!outcome) {
    log::error(kStateTarget, "evaluation failed", {{"asset", asset}, {"error", outcome.error().display()}});
    apply_evaluation(take_running(asset, evaluating_ids_, kEvaluating), false, 0);
    return;
  }
  if (logs(log::Level::Info))
    log::info(kStateTarget, "evaluated", {{"asset", asset}, {"ready", bool_text(outcome->ready)}});
  apply_evaluation(take_running(asset, evaluating_ids_, kEvaluating), outcome->ready, ready_conditions(*outcome));
}

void ServeState::apply_evaluation(Id id, bool ready, std::uint64_t ready_count) {
  Slot& slot = slots_[id];
  const std::string& asset = slot.name;
  if (slot.has_timer) scheduler_.reschedule(id, now());

  bool check = false;
  switch (slot.after_sync) {
    case AfterSync::None: break;
    case AfterSync::AfterSkip: slot.after_sync = AfterSync::None; break;
    case AfterSync::CheckBehind:
      // Begun before the sync ended, this evaluation may not have seen
      // what the sync did: the check is the next one.
      slot.after_sync = AfterSync::Check;
      eval_queue_.enqueue(asset, id);
      break;
    case AfterSync::Check: {
      slot.after_sync = AfterSync::None;
      check = true;
      // Compared with the count as the sync started: an evaluation that
      // finished while it ran says nothing about what it did.
      const auto before = sync_baseline_[id];
      if (before && *before > ready_count) suspend(id, degradation_reason(*before, ready_count), std::nullopt);
      break;
    }
  }
  slot.ready_count = ready_count;
  slot.has_ready_count = true;

  if (ready) {
    if (holds_back_only(id)) slot.backoff_until = Instant::min();
    unsuspend(id);
  } else if (slot.after_sync != AfterSync::Check) {
    // A sync that ran and succeeded but left the asset drifted is not
    // repeated at once.
    if (check && slot.backoff_until == Instant::min()) hold_back(id);
    request_sync_id(id);
  }

  const bool was_ready = is(id, kReady);
  set_readiness(id, ready);
  if (ready && !was_ready) propagate_ready(id);
}

void ServeState::propagate_ready(Id id) {
  const bool debug = logs(log::Level::Debug);
  // The dependents' records are fetched together, not one after another.
  for (const Id* dependent = downstream_ids_.first(id); dependent != downstream_ids_.last(id); ++dependent)
    prefetch(*dependent);
  for (const Id* dependent = downstream_ids_.first(id); dependent != downstream_ids_.last(id); ++dependent)
    if (request_sync_id(*dependent) && debug)
      log::debug(kStateTarget, "propagating to downstream", {{"downstream", slots_[*dependent].name}});
}

void ServeState::try_auto_unsuspend(const std::string& asset) { unsuspend(intern(asset)); }

void ServeState::unsuspend(Id id) {
  Slot& slot = slots_[id];
  const std::string& asset = slot.name;
  bool lifted = false;
  if (auto it = unstored_.empty() ? unstored_.end() : unstored_.find(id); it != unstored_.end()) {
    // A record being written may land all the same: it goes once the
    // write has ended.
    if (it->second.writing) lifted_while_writing_.push_back(std::move(it->second.info));
    unstored_.erase(it);
    pending_->release(asset);
    lifted = true;
  }
  // Only what the server suspended itself is lifted: a halt holds until
  // it is resumed, and a record that does not read stays. Only the record
  // read is removed: a halt written over it since stays too.
  if (auto exists = suspended_store_->exists(asset); exists && *exists) {
    auto record = suspended_store_->read(asset);
    if (record && *record && made_by_server((*record)->reason) && remove_own_record(**record)) lifted = true;
  }
  if (!lifted) return;
  log::info(kStateTarget, "asset is Ready, auto-unsuspending", {{"asset", asset}});
  slot.backoff_until = Instant::min();
}

bool ServeState::remove_own_record(const SuspendedInfo& seen) {
  const std::string& asset = seen.asset_name;
  auto removed = suspended_store_->remove_if_unchanged(asset, seen);
  if (!removed) {
    log::warn(kStateTarget, "failed to remove suspended flag", {{"asset", asset}, {"error", removed.error().display()}});
    return false;
  }
  if (!*removed) {
    log::info(kStateTarget, "suspension changed since it was read, left in place", {{"asset", asset}});
    return false;
  }
  return true;
}

void ServeState::on_sync_complete(const std::string& asset, const SyncCompletion& outcome) {
  if (!outcome) {
    log::error(kStateTarget, "sync failed", {{"asset", asset}, {"error", outcome.error().display()}});
    apply_sync_end(take_running(asset, syncing_ids_, kSyncing), false, std::nullopt, !ran_nothing(outcome.error()));
    return;
  }
  if (logs(log::Level::Info))
    log::info(kStateTarget, "sync completed", {{"asset", asset}, {"success", bool_text(outcome->success)}});
  const Id id = take_running(asset, syncing_ids_, kSyncing);
  if (skipped_for_lock(*outcome)) {
    apply_lock_skip(id);
    return;
  }
  apply_sync_end(id, outcome->success, outcome->execution_id);
}

void ServeState::hold_back(Id id) {
  Slot& slot = slots_[id];
  // Failures still counted stay counted: only a successful sync clears
  // them (without a back-off, the count left is stale).
  if (slot.backoff_until == Instant::min()) failures_[id] = 0;
  slot.backoff_until = later_by(now(), GuardrailState::backoff_for(1));
}

void ServeState::suspend(Id id, std::string reason, const std::optional<std::string>& execution_id) {
  // Held in this server from now on (no sync of the asset); its record is
  // written off the controller's loop, due at once, and announced once
  // stored. An asset suspended already whose record is not stored yet
  // keeps that record: a write of it may be under way or may have stored
  // it unanswered, and what is stored is what is announced.
  const std::string& asset = slots_[id].name;
  auto [it, added] = unstored_.try_emplace(id);
  if (!added) {
    if (logs(log::Level::Debug))
      log::debug(kStateTarget, "asset suspended already, its record still to be stored",
                 {{"asset", asset}, {"reason", reason}});
    return;
  }
  it->second = Unstored{SuspendedInfo{asset, std::move(reason), platform::time::now_rfc3339(), execution_id}, now()};
  pending_->hold(asset);
}

std::optional<SuspendedEvent> ServeState::report_created(const SuspendedInfo& info, SuspensionCreated created) {
  // A record found there that is not ours (a halt issued while the sync
  // ran or while the record waited to be stored, another server's
  // suspension) holds the asset already and is not written over, so that
  // it is never lifted as ours.
  if (created == SuspensionCreated::OtherFound) {
    log::info(kStateTarget, "asset suspended meanwhile, suspended flag not written", {{"asset", info.asset_name}});
    return std::nullopt;
  }
  log::warn(kStateTarget, "asset suspended", {{"asset", info.asset_name}, {"reason", info.reason}});
  return SuspendedEvent{info.asset_name, info.reason};
}

bool ServeState::suspension_write_due() const {
  if (unstored_.empty() || writing_suspensions_) return false;
  const Instant t = now();
  for (const auto& [id, pending] : unstored_)
    if (pending.retry_at <= t) return true;
  return false;
}

std::vector<SuspendedInfo> ServeState::take_due_suspensions() {
  std::vector<SuspendedInfo> due;
  if (writing_suspensions_) return due;
  const Instant t = now();
  for (auto& [id, pending] : unstored_) {
    if (t < pending.retry_at) continue;
    pending.writing = true;
    due.push_back(pending.info);
  }
  writing_suspensions_ = !due.empty();
  return due;
}

std::vector<SuspendedInfo> ServeState::take_new_suspensions() {
  // The write under way, if any, was cut off and will never be finished:
  // what it stored is unknown, so its records are written once more, a
  // first write or not (a record it stored after all is found as the
  // server's own). A record it
  // stored for a suspension lifted meanwhile stays: the next run's first
  // Ready evaluation of the asset removes it as the server's own.
  std::vector<SuspendedInfo> fresh;
  for (auto& [id, pending] : unstored_) {
    pending.writing = pending.writing || !pending.failed;
    if (pending.writing) fresh.push_back(pending.info);
  }
  lifted_while_writing_.clear();
  writing_suspensions_ = !fresh.empty();
  return fresh;
}

std::vector<SuspendedEvent> ServeState::finish_suspension_writes(const std::vector<SuspensionWrite>& written) {
  std::vector<SuspendedEvent> stored;
  for (const auto& w : written) {
    if (std::find(lifted_while_writing_.begin(), lifted_while_writing_.end(), w.info) != lifted_while_writing_.end()) {
      // Lifted by a Ready evaluation while it was written: a record of
      // ours that landed all the same goes too.
      if (w.outcome && *w.outcome != SuspensionCreated::OtherFound) remove_own_record(w.info);
      continue;
    }
    const auto id = find_id(w.info.asset_name);
    auto it = id ? unstored_.find(*id) : unstored_.end();
    // Lifted and suspended anew meanwhile: that suspension is written on
    // its own turn.
    if (it == unstored_.end() || !it->second.writing || it->second.info != w.info) continue;
    if (!w.outcome) {
      // The store's failure is the server's, not the asset's: the
      // suspension holds all the same, and its record is written again
      // until it is stored, announced only then.
      if (!std::exchange(it->second.failed, true)) {
        log::warn(kStateTarget, "failed to write suspended flag",
                  {{"asset", w.info.asset_name}, {"error", w.outcome.error().display()}});
      } else if (logs(log::Level::Debug)) {
        log::debug(kStateTarget, "suspended flag still not written",
                   {{"asset", w.info.asset_name}, {"error", w.outcome.error().display()}});
      }
      continue;
    }
    if (auto event = report_created(w.info, *w.outcome)) stored.push_back(std::move(*event));
    unstored_.erase(it);
    pending_->release(w.info.asset_name);
  }
  // The next try is counted from the end of this one, however long it
  // took.
  const Instant retry_at = later_by(now(), kSuspensionRetry);
  for (auto& [id, pending] : unstored_) {
    if (!pending.writing) continue;
    pending.writing = false;
    pending.retry_at = retry_at;
  }
  writing_suspensions_ = false;
  lifted_while_writing_.clear();
  return stored;
}

std::vector<SuspendedEvent> ServeState::store_unstored_suspensions() {
  return finish_suspension_writes(write_suspensions(*suspended_store_, take_due_suspensions()));
}

void ServeState::apply_lock_skip(Id id) {
  // Another process holds the lock, most likely syncing the asset: nothing
  // ran here, so there is nothing to check, only a fresh look to take.
  // Trying again at once would only meet the same lock.
  Slot& slot = slots_[id];
  hold_back(id);
  if (slot.after_sync == AfterSync::None) slot.after_sync = AfterSync::AfterSkip;
  eval_queue_.enqueue(slot.name, id);
}

void ServeState::apply_sync_end(Id id, bool success, const std::optional<std::string>& execution_id, bool ran) {
  Slot& slot = slots_[id];
  const std::string& asset = slot.name;
  if (success) {
    // A success clears the count and the back-off.
    slot.backoff_until = Instant::min();
  } else {
    const Instant t = now();
    std::uint32_t& count = failures_[id];
    if (slot.backoff_until == Instant::min()) count = 0;
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    const std::uint32_t failures = count;
    slot.backoff_until = later_by(t, GuardrailState::backoff_for(failures));
    if (failures >= 3) suspend(id, failures_reason(failures), execution_id);
  }
  if (!ran) {
    // Nothing to check: only a fresh look to take.
    if (slot.after_sync == AfterSync::None) slot.after_sync = AfterSync::AfterSkip;
  } else {
    slot.after_sync = is(id, kEvaluating) ? AfterSync::CheckBehind : AfterSync::Check;
  }
  eval_queue_.enqueue(asset, id);
}

bool ServeState::release_evaluation(const std::string& asset) {
  if (!find_running(asset, evaluating_ids_)) return false;
  log::warn(kStateTarget, "evaluation task ended abnormally", {{"asset", asset}});
  const Id id = take_running(asset, evaluating_ids_, kEvaluating);
  Slot& slot = slots_[id];
  if (slot.has_timer) scheduler_.reschedule(id, now());
  if (slot.after_sync == AfterSync::CheckBehind) {
    slot.after_sync = AfterSync::Check;
    eval_queue_.enqueue(slot.name, id);
  }
  return true;
}

bool ServeState::release_sync(const std::string& asset) {
  if (!find_running(asset, syncing_ids_)) return false;
  log::error(kStateTarget, "sync task ended abnormally", {{"asset", asset}});
  apply_sync_end(take_running(asset, syncing_ids_, kSyncing), false, std::nullopt);
  return true;
}

bool ServeState::awaits_check_after_sync(const std::string& asset) const {
  auto id = find_id(asset);
  return id && slots_[*id].after_sync != AfterSync::None;
}

const GuardrailState& ServeState::guardrail() const {
  guardrail_.clear();
  for (Id id = 0; id < slots_.size(); ++id) {
    if (slots_[id].backoff_until == Instant::min()) continue;
    if (failures_[id] == 0) {
      guardrail_.restore_hold(slots_[id].name, slots_[id].backoff_until);
    } else {
      guardrail_.restore(slots_[id].name, failures_[id], slots_[id].backoff_until);
    }
  }
  return guardrail_;
}

std::unordered_map<std::string, bool> ServeState::readiness() const {
  std::unordered_map<std::string, bool> out;
  for (Id id = 0; id < slots_.size(); ++id)
    if (is(id, kHasReadiness)) out.emplace(slots_[id].name, is(id, kReady));
  return out;
}

std::map<std::string, bool> ServeState::own_readiness() const {
  std::map<std::string, bool> out;
  for (Id id = 0; id < slots_.size(); ++id)
    if (slots_[id].registered && is(id, kHasReadiness)) out.emplace(slots_[id].name, is(id, kReady));
  return out;
}

std::unordered_set<std::string> ServeState::names_of(const RunningIds& running) const {
  std::unordered_set<std::string> out;
  running.for_each([&](Id id) { out.insert(slots_[id].name); });
  return out;
}

std::unordered_set<std::string> ServeState::in_flight_evaluations() const { return names_of(evaluating_ids_); }

std::unordered_set<std::string> ServeState::in_flight_syncs() const { return names_of(syncing_ids_); }

std::unordered_set<std::string> ServeState::post_sync() const {
  std::unordered_set<std::string> out;
  for (const auto& slot : slots_)
    if (slot.after_sync == AfterSync::Check || slot.after_sync == AfterSync::CheckBehind) out.insert(slot.name);
  return out;
}

std::unordered_map<std::string, std::uint64_t> ServeState::ready_counts() const {
  std::unordered_map<std::string, std::uint64_t> out;
  for (const auto& slot : slots_)
    if (slot.has_ready_count) out.emplace(slot.name, slot.ready_count);
  return out;
}

}  // namespace tarv::serve
