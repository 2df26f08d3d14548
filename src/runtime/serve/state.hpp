// The memory of one controller: for every asset of its component whether
// it is Ready, whether an evaluation or a sync of it is queued or running,
// its interval timer, its sync guardrail and the Ready count of its latest
// evaluation. It decides the life cycle of each asset: when it is
// evaluated, when a drifted asset is synced, when syncs are held back or
// the asset suspended, when a suspension is lifted and which dependents
// follow an asset that turns Ready.
//
// Plain synchronous code: it never waits and starts no tasks. Its only
// effects outside memory are calls to the shared SuspendedStore (blocking),
// the set of its pending suspensions that its sync tasks read, and log
// events (target kStateTarget). The current instant comes from the
// MonotonicClock given at construction.
//
// How the controller drives it:
//   ServeState state(edges, store);            // once
//   state.restore_readiness(persisted);         // once, before registering
//   state.register_assets(input.assets);        // once
//   loop:
//     while (auto a = state.next_spawnable(max_evaluate)) start an evaluation of *a;
//     while (auto a = state.next_syncable(max_sync))      start a sync of *a;
//     when state.suspension_write_due() and no write is under way:
//       start write_suspensions(state.take_due_suspensions()) as a job
//       the loop does not wait for;
//     wait until state.next_due_instant() (none: no timer), an evaluation
//     ends, a sync ends, a suspension write ends, or shutdown; then apply
//     exactly one of:
//       timer:            state.enqueue_due() (unless a write is what is due);
//       suspension write ended:
//                         announce each of state.finish_suspension_writes(what it found);
//       evaluation ended: state.on_evaluate_complete(asset, result or error);
//       sync ended:       state.on_sync_complete(asset, result or error);
//       task ended abnormally (the controller knows the asset it started
//       the task for): state.release_evaluation(asset) / state.release_sync(asset).
//     No step writes a suspension record: a suspension decided by a step
//     holds at once and its record is written by the next write job.
//   at shutdown: write take_new_suspensions() (those decided while the
//   running syncs were waited for, or whose first write was cut off) and
//   announce what finish_suspension_writes
//   gives; persist state.readiness() (or own_readiness()).
//   an evaluation being started follows a sync (and reuses no cached
//   condition result) when awaits_check_after_sync(asset) says so.
// A finished task whose asset the controller cannot name needs no call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/serve/clock.hpp"
#include "runtime/serve/components.hpp"
#include "runtime/serve/guardrail.hpp"
#include "runtime/serve/pending_suspensions.hpp"
#include "runtime/serve/running_ids.hpp"
#include "runtime/serve/scheduler.hpp"
#include "runtime/serve/suspension_write.hpp"
#include "runtime/serve/work_queue.hpp"
#include "runtime/storage/stores.hpp"
#include "runtime/storage/suspended.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile { struct GraphEdge; }
namespace tarv::evaluate {
struct AssetEvalResult;
struct EvaluateError;
}  // namespace tarv::evaluate
namespace tarv::storage { class SuspendedStore; }
namespace tarv::sync {
struct SyncExecutionResult;
struct SyncError;
}  // namespace tarv::sync

namespace tarv::serve {

struct AssetEntry;

inline constexpr const char* kStateTarget = "tarv_core::runtime::serve::state";

// A suspension whose record has just been stored; the controller announces it.
struct SuspendedEvent {
  std::string asset;
  std::string reason;  // as written into the suspension record
  bool operator==(const SuspendedEvent&) const = default;
};

struct AssetFlags {
  bool auto_sync = false;
  bool has_on_drift = false;
};

// What a finished evaluation task hands over: the asset's result, or the
// error that ended its evaluation.
using EvaluateCompletion = Expected<evaluate::AssetEvalResult, evaluate::EvaluateError>;
// What a finished sync task hands over: the run's result (also a sync
// skipped for its lock: no stages, success true), or its error.
using SyncCompletion = Expected<sync::SyncExecutionResult, sync::SyncError>;

// Whether a finished sync was given up because its lock stayed taken: it
// ran nothing (a sync that runs has at least its run stage).
bool skipped_for_lock(const sync::SyncExecutionResult& result);

// How soon a suspension the store could not take is written again.
inline constexpr Span kSuspensionRetry = std::chrono::seconds(5);

class ServeState {
 public:
  // The edges of the component (for the upstream and downstream maps) and
  // the suspension store shared with the other controllers. `clock`
  // defaults to the steady clock.
  ServeState(const std::vector<compile::GraphEdge>& edges, std::shared_ptr<storage::SuspendedStore> store,
             std::shared_ptr<const MonotonicClock> clock = nullptr);

  // Takes every entry (also of assets outside the component), replacing
  // known values. Call before register_assets.
  void restore_readiness(const std::map<std::string, bool>& entries);

  // In list order: queues the asset's first evaluation unless it is known
  // Ready or an upstream is not Ready; starts its timer (first due one
  // interval from now) when it has an interval; records its flags.
  void register_assets(const std::vector<AssetEntry>& assets);

  // True when every upstream of the asset is known Ready (an upstream
  // without a readiness entry is not); true without upstreams.
  bool all_upstreams_ready(const std::string& asset) const;

  // The timer step, for the asset with the earliest due instant (any one
  // on a tie; whether it has come is the caller's business). Moves its due
  // time one interval ahead of now, then queues its evaluation unless it
  // is evaluating already; with an upstream not Ready it logs DEBUG
  // "evaluate skipped: upstream not ready" (`asset`) and queues nothing.
  // Does nothing without registered timers.
  void enqueue_due();

  // The earliest due instant, for the controller's timer: of the interval
  // timers and of the suspension records to write; none when there is
  // neither. O(1) while no suspension waits for its record.
  std::optional<Instant> next_due_instant() const;

  // A suspension the state machine decides holds in this server at once:
  // its asset gets no sync while it lasts (none is requested, a sync
  // queued before is dropped, and a sync task already on its way gives up
  // before its stages, see pending_suspensions), and a Ready evaluation
  // lifts it as it lifts a stored one. Another suspension of the asset
  // decided before the record is stored changes nothing: that record,
  // perhaps being written, is the one stored and announced. No step
  // writes its record (a store that answers slowly would hold the
  // controller up): it is due to be written at once, by a write of
  // take_due_suspensions that the controller starts off its loop, and
  // while the store does not take it, again kSuspensionRetry after the
  // end of the last write. True when a record is due and no write is
  // under way; the controller's timer step is then that write, not
  // enqueue_due.
  bool suspension_write_due() const;
  // The assets whose suspension is decided and not stored yet, for the
  // sync tasks to ask right before their stages (the set changes as the
  // state does; it is safe to ask from any thread).
  std::shared_ptr<const PendingSuspensions> pending_suspensions() const { return pending_; }
  // The records of the suspensions due to be written, taken for one
  // write (write_suspensions, blocking) that runs while the controller
  // goes on: until finish_suspension_writes none of them (nor any other)
  // is due, and next_due_instant leaves them out. Empty when none is due
  // or a write is under way.
  std::vector<SuspendedInfo> take_due_suspensions();
  // For the end of a controller, whose write under way (if any) was told
  // to stop and is not waited for: the records of the suspensions that
  // write took (cut off, it may have stored them) and of those no write
  // has tried yet (decided while the running syncs were waited for),
  // taken for one last write, finished as any other. Those the store
  // refused before and no write had taken end with the server, as they
  // would after one more refusal.
  std::vector<SuspendedInfo> take_new_suspensions();
  // What a write found, record by record (a record missing from
  // `written` counts as not stored). Stored now, or found to be the
  // server's own record (stored by an earlier request whose answer was
  // lost): WARN "asset suspended", and its event returned for the
  // controller to announce. Another record there (a halt made meanwhile
  // holds the asset already): INFO "asset suspended meanwhile, suspended
  // flag not written", and it is dropped. Not stored: WARN "failed to
  // write suspended flag" (`asset`, `error`) the first time for the
  // suspension, DEBUG "suspended flag still not written" later; tried
  // again kSuspensionRetry from now. A record of ours that landed for a
  // suspension a Ready evaluation lifted meanwhile is removed again
  // (blocking), as that lift would have.
  std::vector<SuspendedEvent> finish_suspension_writes(const std::vector<SuspensionWrite>& written);
  // Both steps with the write between them, in place (blocking).
  std::vector<SuspendedEvent> store_unstored_suspensions();

  // The next evaluation to start, now marked as running; none when
  // `limit` evaluations run already (0 never starts any) or nothing
  // startable is queued. Queued names that are running are dropped.
  std::optional<std::string> next_spawnable(std::optional<std::size_t> limit);

  // The next sync to start, now marked as running; none when `limit` syncs
  // run already or nothing startable is queued. Queued names that are
  // running go back to the end of the queue in their order; those whose
  // suspension is decided but not stored yet (queued before it was) are
  // dropped. The asset's Ready count now is what the check after this
  // sync compares with.
  std::optional<std::string> next_syncable(std::optional<std::size_t> limit);

  // Queues a sync when the asset may be synced now, answering whether it
  // was queued. Refused (false): unregistered; auto_sync or has_on_drift
  // false; syncing already; suspended (in the store, or unstored); backed
  // off; queued already. The store is asked for every registered asset, even when
  // another reason refuses. A store that cannot answer counts as
  // suspended for this request (the next one asks again); when that is
  // what holds the sync back, WARN "cannot tell whether the asset is
  // suspended, no sync for now" (`asset`, `error`) is logged once until
  // the store answers again.
  bool request_sync(const std::string& asset);

  // A finished evaluation of `asset`. Logs INFO "evaluated" (`asset`,
  // `ready`) or ERROR "evaluation failed" (`asset`, `error`); marks it no
  // longer evaluating and restarts its timer from now. An error counts as
  // not Ready with 0 Ready conditions.
  // The check after a sync that ran is the first evaluation started after
  // the sync ended (one that was running then only queues the check):
  // when the Ready count the asset had as the sync started was strictly
  // greater, the asset is suspended for degradation (held at once, its
  // record written and announced later, see suspension_write_due);
  // when it finds the asset not Ready after a successful sync,
  // the next sync is held back for the first back-off step (counting no
  // failure).
  // A Ready asset has a back-off that counts no failure lifted and is
  // auto-unsuspended (try_auto_unsuspend); a not Ready one gets a sync
  // request, unless its check after a sync is still to come. An asset that
  // turns Ready (also on its first evaluation) requests syncs of its
  // dependents, each accepted one logged DEBUG "propagating to downstream"
  // (`downstream`).
  void on_evaluate_complete(const std::string& asset, const EvaluateCompletion& outcome);

  // A finished sync of `asset`. Logs INFO "sync completed" (`asset`,
  // `success`) or ERROR "sync failed" (`asset`, `error`); marks it no
  // longer syncing. A failure (error, or success false) counts for the
  // guardrail and backs off; the third in a row and each later one
  // suspend the asset ("{n} consecutive sync failures", with the result's
  // execution id; held at once, written later, as above). A success
  // clears the count. In every case the asset is
  // queued for evaluation at once; after a sync that ran, that
  // evaluation is its check after sync.
  // A sync skipped for its lock (or given up before its lock, see
  // skipped_for_lock) ran nothing: it neither counts nor clears
  // the failures (so servers that take turns at a sync that always fails
  // still suspend it), holds the next sync back for the first back-off
  // step, and its evaluation is no check (it only reuses no cached
  // condition result). A sync error raised before anything could run (a
  // compiled asset that does not read, no drift handler) counts as a
  // failure but arms no check either.
  void on_sync_complete(const std::string& asset, const SyncCompletion& outcome);

  // The evaluation task of `asset` ended without a result (it failed
  // abnormally): logs WARN "evaluation task ended abnormally" (`asset`),
  // marks it no longer evaluating and restarts its timer from now; its
  // readiness, Ready count and pending check after sync stay as they were,
  // so its next evaluation (timer step) decides. Ignored (false) when the
  // asset is not evaluating.
  bool release_evaluation(const std::string& asset);

  // The sync task of `asset` ended without a result: logs ERROR "sync task
  // ended abnormally" (`asset`) and then counts it as a failed sync exactly
  // as on_sync_complete does for a sync error (back-off, suspension on the
  // third failure, check after sync queued). Ignored (false, nothing
  // changed) when the asset is not syncing.
  bool release_sync(const std::string& asset);

  // For a Ready asset: lifts an unstored suspension; when the store holds
  // a suspension the server made itself (made_by_server: after sync
  // failures or degradation; a halt or a record that does not read
  // stays), removes that record, only while it still is the one read (a
  // halt written over it since stays: INFO "suspension changed since it
  // was read, left in place"). Lifting logs INFO "asset is Ready,
  // auto-unsuspending" (`asset`) and clears its guardrail. A failed
  // removal logs WARN "failed to remove suspended flag" (`asset`,
  // `error`) and changes nothing; an exists error is ignored.
  void try_auto_unsuspend(const std::string& asset);

  // Read access for the controller and for tests.
  const WorkQueue& eval_queue() const { return eval_queue_; }
  const WorkQueue& sync_queue() const { return sync_queue_; }
  const SchedulerState& scheduler() const { return scheduler_; }
  // A name-keyed copy of the sync guardrail, built on each call (O(n)).
  const GuardrailState& guardrail() const;
  const NameLists& downstream() const { return downstream_; }
  const NameLists& upstream() const { return upstream_; }
  const std::unordered_map<std::string, AssetFlags>& asset_flags() const { return asset_flags_; }
  // Whether the next evaluation of the asset follows a sync (also one
  // skipped for its lock), so that it must not reuse cached condition
  // results.
  bool awaits_check_after_sync(const std::string& asset) const;

  // Name-keyed copies of what the state machine keeps per asset, built on
  // each call from every asset it knows (O(n)): for tests and for the
  // readiness persisted at shutdown, not for each event.
  // Every readiness entry, also of assets outside the component.
  std::unordered_map<std::string, bool> readiness() const;
  // The readiness entries of the registered assets only, as persisted by a
  // controller that leaves other components' entries to their owners.
  std::map<std::string, bool> own_readiness() const;
  std::unordered_set<std::string> in_flight_evaluations() const;
  std::unordered_set<std::string> in_flight_syncs() const;
  // The assets whose check after a sync is still to come.
  std::unordered_set<std::string> post_sync() const;
  // The Ready count of each asset's latest evaluation.
  std::unordered_map<std::string, std::uint64_t> ready_counts() const;

 private:
  // Everything an event reads about one asset, in one place: each asset
  // named to the state machine (registered, in an edge or a readiness
  // entry) gets a small id at first sight. The queues and the timers carry
  // ids, and a completion finds its asset among the running tasks, so no
  // event looks a name up among all assets, and no event writes to a
  // table keyed by name: the name-keyed views above are built from the
  // slots when asked for.
  // An asset's timer in scheduler_ carries its id.
  using Id = std::uint32_t;
  // What the next evaluation of an asset is, in relation to its latest
  // sync.
  enum class AfterSync : std::uint8_t {
    None,
    Check,          // the check after a sync that ran
    CheckBehind,    // an evaluation that began before the sync ended runs: the check follows it
    AfterSkip,      // the sync was skipped for its lock: a fresh evaluation, no check
  };
  // One cache line, the name and where its upstream ids stand included: a
  // random asset's event costs one miss for all of it.
  struct alignas(64) Slot {
    std::string name;
    // Its sync guardrail: Instant::min() without a back-off since the last
    // success; otherwise the back-off, and the failures it counts in
    // failures_ (0: a back-off that counts no failure).
    Instant backoff_until = Instant::min();
    std::uint64_t ready_count = 0;           // of its latest evaluation, when has_ready_count
    std::uint32_t upstream_begin = 0;        // its run in upstream_ids_.ids
    std::uint32_t upstream_end = 0;
    bool registered = false;
    AssetFlags flags;
    AfterSync after_sync = AfterSync::None;
    bool has_ready_count = false;
    bool has_timer = false;
    // The store could not tell whether it is suspended, and that was
    // reported: reported again only after the store has answered.
    bool suspension_unknown = false;
  };
  static_assert(sizeof(Slot) == 64);
  // What is asked of an asset most often, apart from its slot in a byte
  // per asset: its readiness entry (the upstream checks read it for assets
  // the event is not about) and whether a task of it runs (asked of every
  // queued asset before it starts). A small array stays in the cache where
  // the slots do not.
  using Marks = std::uint8_t;
  static constexpr Marks kHasReadiness = 1;
  static constexpr Marks kReady = 2;
  static constexpr Marks kEvaluating = 4;
  static constexpr Marks kSyncing = 8;
  // The upstream (or downstream) ids of every asset, each asset's in one
  // run of a single array, in the order of the name lists.
  struct Links {
    std::vector<std::uint32_t> begin;  // by id, and one past the last; ids beyond have none
    std::vector<Id> ids;
    const Id* first(Id id) const { return id + 1 < begin.size() ? ids.data() + begin[id] : ids.data(); }
    const Id* last(Id id) const { return id + 1 < begin.size() ? ids.data() + begin[id + 1] : ids.data(); }
  };

  Instant now() const { return clock_->now(); }
  Id intern(const std::string& asset);
  std::optional<Id> find_id(const std::string& asset) const;
  Links link(const NameLists& lists);
  // The id of an asset whose task has ended, no longer running (`running`
  // and its `flag`): asked of the small table of running tasks
  // first, of every asset only when not found there.
  Id take_running(const std::string& asset, RunningIds& running, Marks flag);
  // Where the asset stands in a table of running tasks; none when not there.
  std::optional<std::size_t> find_running(const std::string& asset, const RunningIds& table) const;
  void start(const std::string& asset, Id id, RunningIds& table, Marks flag);
  // Starts loading the asset's record, for an event that reads it soon
  // (the marks stay in the cache on their own).
  void prefetch(Id id) const;
  bool is(Id id, Marks mark) const { return (marks_[id] & mark) != 0; }
  bool upstreams_ready(Id id) const { return upstreams_ready(slots_[id]); }
  bool upstreams_ready(const Slot& slot) const;
  void set_readiness(Id id, bool ready) {
    marks_[id] = static_cast<Marks>((marks_[id] & ~kReady) | kHasReadiness | (ready ? kReady : 0));
  }
  bool request_sync_id(Id id);
  void apply_evaluation(Id id, bool ready, std::uint64_t ready_count);
  // `ran`: whether the sync may have changed anything (its check after
  // sync follows).
  void apply_sync_end(Id id, bool success, const std::optional<std::string>& execution_id, bool ran = true);
  // Suspends the asset (suspended now, in UTC): held at once, its record
  // due to be written (see suspension_write_due). The store is not asked.
  // An asset whose suspension waits for its record already keeps it.
  void suspend(Id id, std::string reason, const std::optional<std::string>& execution_id);
  // What a create-only write of `info` found, logged: the event to
  // announce when it is stored (now, or by an earlier request: WARN
  // "asset suspended"), none when another record was there already (a
  // halt, another server's: INFO "asset suspended meanwhile, suspended
  // flag not written").
  std::optional<SuspendedEvent> report_created(const SuspendedInfo& info, SuspensionCreated created);
  // Removes the server's own record `seen` of the asset, only while it is
  // still the one stored: WARN "failed to remove suspended flag" (`asset`,
  // `error`) or INFO "suspension changed since it was read, left in place"
  // when it is not removed. Whether it is gone.
  bool remove_own_record(const SuspendedInfo& seen);
  void apply_lock_skip(Id id);
  // Holds the asset's next sync back for the first back-off step from
  // now, counting no failure and keeping those counted since the last
  // success.
  void hold_back(Id id);
  bool holds_back_only(Id id) const {
    return slots_[id].backoff_until != Instant::min() && failures_[id] == 0;
  }
  void propagate_ready(Id id);
  void unsuspend(Id id);
  std::unordered_set<std::string> names_of(const RunningIds& running) const;

  WorkQueue eval_queue_;
  WorkQueue sync_queue_;
  SchedulerState scheduler_;
  NameLists downstream_;
  NameLists upstream_;
  std::unordered_map<std::string, AssetFlags> asset_flags_;
  mutable GuardrailState guardrail_;  // written by guardrail() only
  std::shared_ptr<storage::SuspendedStore> suspended_store_;
  std::shared_ptr<const MonotonicClock> clock_;

  std::unordered_map<std::string, Id> ids_;
  std::vector<Slot> slots_;
  std::vector<Marks> marks_;  // by id
  // Consecutive failed syncs by id, of the assets with a back-off set.
  std::vector<std::uint32_t> failures_;
  // By id: the Ready count the asset had when its running or latest sync
  // started (none: no evaluation had finished by then).
  std::vector<std::optional<std::uint64_t>> sync_baseline_;
  Links upstream_ids_;
  Links downstream_ids_;
  // Suspensions decided but not stored yet, by id, each with its record
  // and when it is written (again). Few: each stays until its write ends,
  // longer only while the store fails.
  struct Unstored {
    SuspendedInfo info;
    Instant retry_at;
    bool writing = false;  // taken by the write under way
    bool failed = false;   // a write of it failed, and that was reported
  };
  std::map<Id, Unstored> unstored_;
  // The names of the assets in unstored_, for the sync tasks.
  std::shared_ptr<PendingSuspensions> pending_ = std::make_shared<PendingSuspensions>();
  bool writing_suspensions_ = false;  // between take_due_suspensions and finish_suspension_writes
  // The records of that write whose suspensions a Ready evaluation lifted
  // meanwhile.
  std::vector<SuspendedInfo> lifted_while_writing_;
  // The assets with a task running, by name: a completion finds its asset
  // here, in a table as small as the limit.
  RunningIds evaluating_ids_;
  RunningIds syncing_ids_;
};

}  // namespace tarv::serve
