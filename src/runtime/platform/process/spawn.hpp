// Starting a child with posix_spawn: program lookup, standard streams,
// signal dispositions, working directory and environment. Used by the
// runner (process.cpp); callers go through process.hpp.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "runtime/platform/process/process.hpp"

namespace tarv::platform::process::detail {

// A started child: its pid, a pidfd for it, and the parent's read ends
// of the captured streams (-1 when not captured). The caller owns them
// all and must reap the child.
struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

Expected<Spawned, ProcessError> spawn_child(const Command& command);

// Whether this process's SIGCHLD disposition has the system reap its
// children without keeping their exit status (SIG_IGN, SA_NOCLDWAIT).
bool child_status_discarded();

// The StatusUnreadable error for `program`; `started`: whether the child
// ran (and its status was lost) or was never started.
ProcessError status_unreadable(std::string program, bool started);

// The executable that execvp would run for `program`, looked up in the
// colon-separated `search_path` (an empty entry means the current
// directory; relative entries are taken relative to `cwd` when given).
// Fails with an errno value: ENOENT, or EACCES when only candidates that
// cannot be executed were found.
Expected<std::string, int> find_program(std::string_view program, std::string_view search_path,
                                        const std::optional<std::filesystem::path>& cwd);

}  // namespace tarv::platform::process::detail
