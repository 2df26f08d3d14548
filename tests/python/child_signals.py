"""The signal handling a test's child sets for itself.

A child inherits signal state from whoever started the test run: a
background job of a non-interactive shell (`pytest ... &` in a script)
starts with SIGINT ignored, and an interpreter started so leaves it
ignored (Ctrl-C then raises no KeyboardInterrupt); a parent may also leave
SIGINT or SIGTERM blocked, and a blocked signal never reaches the child at
all. A test that stops a child with one of them, or checks what Ctrl-C
does in it, gives the child what a program started at a terminal has,
however the run was started:

- AS_AT_A_TERMINAL, put first in a child interpreter's code: SIGINT raises
  KeyboardInterrupt, and neither SIGINT nor SIGTERM is blocked;
- as_at_a_terminal(command), for any other program: the command as run by
  an interpreter that first puts SIGINT, SIGTERM, SIGPIPE, SIGXFSZ and
  SIGCHLD back to their default actions and blocks no signal."""

import sys

AS_AT_A_TERMINAL = (
    "import signal as _signal\n"
    "_signal.signal(_signal.SIGINT, _signal.default_int_handler)\n"
    "_signal.pthread_sigmask(_signal.SIG_UNBLOCK, {_signal.SIGINT, _signal.SIGTERM})\n"
)

_EXEC_WITH_DEFAULTS = """
import os, signal, sys
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE, signal.SIGXFSZ, signal.SIGCHLD):
    signal.signal(s, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_SETMASK, set())
os.execvp(sys.argv[1], sys.argv[1:])
"""


def as_at_a_terminal(command):
    """`command` (a list) started with the default signal handling."""
    return [sys.executable, "-c", _EXEC_WITH_DEFAULTS] + list(command)
