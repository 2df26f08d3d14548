// Applies 1,000,000 mixed events (timer steps, evaluation and sync
// completions, in the same shares at every size) to one controller's state machine
// over components of 1,000, 10,000 and 100,000 assets, as a controller
// loop would: start what may start, then apply one event. Prints the CPU
// time per event of each size.
//
//   bench_serve_state_bench [ASSETS [EVENTS]] [--scan]
//
// --scan adds a scan of every timer per pass, the cost of finding the
// earliest due asset without the scheduler's heap, for comparison.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <time.h>

#include "runtime/compile/compiled.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/trace/subscriber.hpp"
#include "runtime/serve/controller_inputs.hpp"
#include "runtime/serve/state.hpp"
#include "runtime/storage/suspended.hpp"
#include "runtime/storage/stores.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"

namespace sv = tarv::serve;
namespace ev = tarv::evaluate;
namespace sy = tarv::sync;

namespace {

constexpr std::size_t kEvalLimit = 64;
constexpr std::size_t kSyncLimit = 16;

std::string name_of(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "asset_%07zu", i);
  return buf;
}

// The records by the number in the name, beside a flag per asset: a
// store whose cost per question does not grow with the number of assets
// (or of records), so that what grows is the state machine's own cost.
// The flags take a byte per asset and stay in the cache at every size;
// a full record per asset would make each question a cache miss of the
// store's own at the larger sizes.
class SlotSuspendedStore : public tarv::storage::SuspendedStore {
 public:
  explicit SlotSuspendedStore(std::size_t assets) : present_(assets, 0) {}

  std::string debug_text() const override { return "SlotSuspendedStore"; }
  tarv::storage::Result<void> write(const sv::SuspendedInfo& info) override {
    const std::size_t i = slot(info.asset_name);
    records_.insert_or_assign(i, info);
    present_[i] = 1;
    return {};
  }
  tarv::storage::Result<std::optional<sv::SuspendedInfo>> read(const std::string& asset) const override {
    auto it = records_.find(slot(asset));
    if (it == records_.end()) return std::optional<sv::SuspendedInfo>{};
    return std::optional<sv::SuspendedInfo>{it->second};
  }
  tarv::storage::Result<void> remove(const std::string& asset) override {
    const std::size_t i = slot(asset);
    records_.erase(i);
    present_[i] = 0;
    return {};
  }
  tarv::storage::Result<bool> create(const sv::SuspendedInfo& info) override {
    if (present_[slot(info.asset_name)] != 0) return false;
    TARV_TRY(write(info));
    return true;
  }
  tarv::storage::Result<bool> remove_if_unchanged(const std::string& asset, const sv::SuspendedInfo& seen) override {
    auto it = records_.find(slot(asset));
    if (it != records_.end() && it->second != seen) return false;
    TARV_TRY(remove(asset));
    return true;
  }
  tarv::storage::Result<bool> exists(const std::string& asset) const override { return present_[slot(asset)] != 0; }
  tarv::storage::Result<std::vector<std::string>> names() const override {
    std::vector<std::string> out;
    for (const auto& [i, info] : records_) out.push_back(info.asset_name);
    return out;
  }

 private:
  static std::size_t slot(const std::string& asset) { return std::strtoull(asset.c_str() + 6, nullptr, 10); }
  std::vector<unsigned char> present_;
  std::unordered_map<std::size_t, sv::SuspendedInfo> records_;
};

sv::EvaluateCompletion evaluation(bool ready) {
  ev::AssetEvalResult r;
  r.ready = ready;
  r.conditions.push_back({"fresh", "Freshness", ev::ConditionStatus::ready()});
  r.conditions.push_back({"rows", "SQL", ready ? ev::ConditionStatus::ready() : ev::ConditionStatus::drifted("no rows")});
  return r;
}

sv::SyncCompletion sync_run(bool success) {
  sy::SyncExecutionResult r;
  r.execution_id = "0b6f3c2e-6a1d-4c55-9d0e-4f1f1b2a7c11";
  r.stages.emplace_back();  // a sync that ran (none: skipped for its lock)
  r.success = success;
  return r;
}

// CPU time of this thread: the figure stays meaningful on a busy machine.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figures {
  double seconds;
  std::size_t timer, evaluations, syncs;
};

Figures run(std::size_t assets, std::size_t events, bool scan) {
  std::mt19937_64 rng(42);
  auto clock = std::make_shared<sv::ManualClock>();
  auto store = std::make_shared<SlotSuspendedStore>(assets);

  // One component: asset i depends on asset i/2, and on i-1 at every third.
  std::vector<tarv::compile::GraphEdge> edges;
  std::vector<sv::AssetEntry> entries(assets);
  for (std::size_t i = 0; i < assets; ++i) {
    entries[i].name = name_of(i);
    entries[i].interval = tarv::duration::Length{60 + rng() % 3540, 0};
    entries[i].auto_sync = true;
    entries[i].has_on_drift = true;
    if (i > 0) edges.push_back({name_of(i / 2), name_of(i)});
    if (i > 1 && i % 3 == 0) edges.push_back({name_of(i - 1), name_of(i)});
  }
  sv::ServeState state(edges, store, clock);
  // A server restarted with every asset Ready, so that the run is in its
  // steady state from the first event whatever the size.
  std::map<std::string, bool> persisted;
  for (const auto& e : entries) persisted.emplace(e.name, true);
  state.restore_readiness(persisted);
  state.register_assets(entries);

  const sv::EvaluateCompletion ready = evaluation(true), drifted = evaluation(false);
  const sv::SyncCompletion synced = sync_run(true), failed = sync_run(false);
  std::vector<std::string> evaluating, syncing;
  Figures f{0, 0, 0, 0};
  volatile std::int64_t sink = 0;

  auto take = [&](std::vector<std::string>& running) {
    std::size_t i = rng() % running.size();
    std::swap(running[i], running.back());
    std::string name = std::move(running.back());
    running.pop_back();
    return name;
  };

  const double start = cpu_seconds();
  for (std::size_t done = 0; done < events;) {
    while (auto a = state.next_spawnable(kEvalLimit)) evaluating.push_back(std::move(*a));
    while (auto a = state.next_syncable(kSyncLimit)) syncing.push_back(std::move(*a));
    // The records of new suspensions, written as the controller's job
    // would write them (this store answers at once).
    if (state.suspension_write_due()) state.store_unstored_suspensions();
    if (scan) {
      sv::Instant best = sv::Instant::max();
      for (const auto& [name, timer] : state.scheduler().timers())
        if (timer.next_due < best) best = timer.next_due;
      sink = sink + best.time_since_epoch().count();
    }
    // Shares of 3/8 evaluations, 1/8 syncs and the rest timer steps: below
    // what the state machine starts at every size, so that the mix does
    // not depend on the number of assets.
    const unsigned pick = static_cast<unsigned>(rng() % 8);
    if (pick < 3 && !evaluating.empty()) {
      const std::string a = take(evaluating);
      state.on_evaluate_complete(a, rng() % 10 < 7 ? ready : drifted);
      ++f.evaluations;
    } else if (pick == 3 && !syncing.empty()) {
      const std::string a = take(syncing);
      state.on_sync_complete(a, rng() % 10 < 8 ? synced : failed);
      ++f.syncs;
    } else {
      // The timer: time jumps to the earliest due instant when none has come.
      auto due = state.next_due_instant();
      if (due && *due > clock->now()) clock->set(*due);
      state.enqueue_due();
      ++f.timer;
    }
    clock->advance(std::chrono::milliseconds(1));
    ++done;
  }
  f.seconds = cpu_seconds() - start;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Events at INFO and below are filtered out, as in a quiet server.
  if (!std::getenv("TARV_LOG_LEVEL")) setenv("TARV_LOG_LEVEL", "warn", 1);
  tarv::log::subscriber::init();

  bool scan = false;
  std::vector<std::size_t> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scan") == 0) {
      scan = true;
    } else {
      numbers.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  std::vector<std::size_t> sizes = {1000, 10000, 100000};
  if (!numbers.empty()) sizes = {numbers[0]};
  const std::size_t events = numbers.size() > 1 ? numbers[1] : 1000000;

  for (std::size_t n : sizes) {
    Figures f = run(n, events, scan);
    std::printf("assets=%zu events=%zu timer=%zu evaluations=%zu syncs=%zu cpu_seconds=%.3f per_event_ns=%.1f%s\n", n,
                events, f.timer, f.evaluations, f.syncs, f.seconds, f.seconds * 1e9 / static_cast<double>(events),
                scan ? " (with scan)" : "");
  }
  return 0;
}
