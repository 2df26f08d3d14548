"""The log filter and colours, seen in the log of a real serve run in a
fresh interpreter.

The workspace holds one asset whose Command condition (`true`) runs every
second and whose result is kept for an hour: serve logs INFO "compiling
resources..." at its start and INFO "evaluated" after each evaluation; the
second evaluation reuses the kept result and logs DEBUG "using cached
condition result (TTL valid)" before its "evaluated"."""

import signal

import pytest

from test_serve import (WAIT, Server, Workspace, command_asset, serve_args, signal_and_finish,  # noqa: F401
                        stop_servers_left_running)

COMPILING = "compiling resources..."
EVALUATED = "evaluated asset=a"
CACHED = "using cached condition result (TTL valid)"


def serve_log(root, env):
    """Runs serve with `env` over the workspace above until two evaluations
    have ended, stops it with Ctrl-C and returns its log lines."""
    ws = Workspace(root)
    ws.add("a.yaml", command_asset("a", ["true"], ["true"], cache_ttl="1h"))
    server = Server(root, serve_args(ws.resources), env=env)
    # Coloured field names split "asset=a": only the message is matched.
    server.wait_for(" evaluated ", count=2)
    signal_and_finish(server, signal.SIGINT, within=WAIT)
    return server.log()


def level_of(line):
    """The level column of an uncoloured log line."""
    parts = line.split()
    return parts[1] if len(parts) > 1 else ""


@pytest.mark.parametrize(
    "level, shows_debug",
    [(None, False), ("debug", True), ("not a directive!", False)],
    ids=["unset", "debug", "unparsable"],
)
def test_level_filter(tmp_path, level, shows_debug):
    log = serve_log(tmp_path, {"TARV_LOG_LEVEL": level})
    text = "\n".join(log)
    assert any(level_of(line) == "INFO" and COMPILING in line for line in log), text
    evaluated = [i for i, line in enumerate(log) if level_of(line) == "INFO" and EVALUATED in line]
    assert len(evaluated) >= 2, text
    cached = [i for i, line in enumerate(log) if level_of(line) == "DEBUG" and CACHED in line]
    if shows_debug:
        # The reuse belongs to the second evaluation: logged between the
        # first one's line and the second one's.
        assert cached and evaluated[0] < cached[0] < evaluated[1], text
    else:
        assert CACHED not in text, text
        assert "DEBUG" not in {level_of(line) for line in log}, text


@pytest.mark.parametrize("value, coloured", [("", True), ("1", False)], ids=["empty", "set"])
def test_no_color(tmp_path, value, coloured):
    log = serve_log(tmp_path, {"NO_COLOR": value})
    text = "\n".join(log)
    assert ("\x1b[" in text) == coloured, text
    compiling = [line for line in log if COMPILING in line]
    assert len(compiling) == 1, text
    # INFO in green, reset before the message.
    assert ("\x1b[32m INFO\x1b[0m " + COMPILING in compiling[0]) == coloured, text
