// The sync locks of a serve run whose release failed (a locks directory
// turned read-only for a while, a bucket that answered 503) are not left
// to block their assets for the lock's whole lifetime: the server knows
// they are its own and gives them back as soon as the store lets it.
//
// ReleaseRetryingLock wraps the run's lock store. A release that fails
// is remembered (lock name and owner id) and its error returned as
// before; the lock is released again later, always by owner (a lock
// another process took over meanwhile stays):
// - before the next attempt at the same lock (a release that fails again
//   fails that attempt with its error, as any lock-store failure);
// - every few seconds by `retry_releases_until_stop`;
// - once more at the end of the run (`release_left_locks`).
// Each lock given back so is logged INFO "released sync lock after an
// earlier failure" (`asset_name`, `execution_id`); the lock record's
// format is the wrapped store's. Safe to call from several threads.
//
// An acquire that failed with an I/O error (a time-out, an answer lost
// after the request may have reached the store, a lock file left empty)
// may have stored our lock: it is remembered as a failed release is, and
// given back by owner the same ways.
//
// It also knows the locks it handed out and has not seen given back, and
// the acquires still waiting for their answer, so that the end of a run
// (`release_left_locks`) gives back, by owner, every lock it holds or may
// have stored: those of syncs cut off at the grace deadline included,
// whose own release may not have reached the store yet, and that of an
// acquire the store has not answered. From then on it takes no lock (an
// acquire answers "held"). The end of a run waits for the store a few
// seconds at most: a request it leaves unanswered is abandoned (a lock
// such a request stores later stays until its time-to-live ends).
//
// A lock that may never have been stored (after a failed or unanswered
// acquire) is given back with `release_unconfirmed`: another owner's lock
// found in its place is no warning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/async/watch.hpp"
#include "runtime/storage/stores.hpp"

namespace tarv::serve {

class ReleaseRetryingLock : public storage::SyncLock {
 public:
  explicit ReleaseRetryingLock(std::shared_ptr<storage::SyncLock> inner) : inner_(std::move(inner)) {}

  storage::Result<bool> acquire(const std::string& name, std::uint64_t ttl_secs,
                                const std::string& execution_id) override;
  storage::Result<void> release(const std::string& name, const std::string& execution_id) override;

  // A lock whose release failed again.
  struct Left {
    std::string name;
    std::string owner;
    std::string error;
  };

  // Tries every remembered release once more; answers the locks still
  // left. Blocking.
  std::vector<Left> retry_releases();
  // The locks remembered now: lock name to owner id.
  std::map<std::string, std::string> left() const;
  // The locks taken and not given back yet: lock name to owner id.
  std::map<std::string, std::string> held() const;

  // The end of the run: no lock is taken from now on; once no acquire or
  // release is under way, or after kEndOfRunWait (or at the stop of the
  // calling thread's stop check), every lock still held and every lock an
  // acquire still under way may have stored is given back by owner, and
  // the remembered releases are tried once more, all within kEndOfRunWait
  // (requests that ask the thread's stop check are cut there); answers
  // the locks still left. Blocking.
  std::vector<Left> close_and_release();

 private:
  // Releases the remembered lock of `name`, if any (logged when given back).
  storage::Result<void> release_left(const std::string& name);
  // Releases the remembered lock of `name` under `owner` (unconfirmed when
  // it may never have been stored) and forgets it (logged once, by
  // whoever forgets it first).
  storage::Result<void> give_back(const std::string& name, const std::string& owner);
  // Forgets `name` when it is still remembered under `owner`; answers
  // whether it was, and sets `unsure` when it was remembered after a
  // failed acquire (our lock may never have been there).
  bool forget(const std::string& name, const std::string& owner, bool* unsure);

  // Counts a call under way until it is destroyed.
  class Busy;

  std::shared_ptr<storage::SyncLock> inner_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::string> left_;       // lock name to owner id
  std::set<std::string> unsure_;                  // owner ids whose lock may never have been stored
  std::map<std::string, std::string> held_;       // lock name to owner id
  std::map<std::string, std::string> acquiring_;  // owner id to lock name, for acquires under way
  std::size_t busy_ = 0;                          // acquires and releases under way
  bool closed_ = false;
};

// How often the releases that failed are tried again while the run lasts.
inline constexpr std::chrono::seconds kReleaseRetryInterval{3};

// At the end of a run: how long the acquires and releases under way are
// waited for, and how long the locks then get to be given back.
inline constexpr std::chrono::seconds kEndOfRunWait{3};

// Tries the remembered releases again (on the blocking pool) every
// kReleaseRetryInterval, until `stop` is ready (a change or the channel's
// end).
async::Task<void> retry_releases_until_stop(std::shared_ptr<ReleaseRetryingLock> locks,
                                            async::WatchReceiver<bool> stop);

// At the end of a run: close_and_release (on the blocking pool); each
// lock still left is logged WARN "sync lock left behind" (`asset_name`,
// `execution_id`, `error`).
async::Task<void> release_left_locks(std::shared_ptr<ReleaseRetryingLock> locks);

}  // namespace tarv::serve
