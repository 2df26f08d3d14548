"""The log filter and colours, observed in a fresh interpreter."""

import pytest

EMIT = r"""
import _tarv_core, ctypes, sys
_tarv_core.init_workspace  # the subscriber is installed at import
import os
# A warning from an operation that is certain to log one is not available in
# every build; the engine test hook below writes one event per level instead.
lib = ctypes.CDLL(_tarv_core.__file__)
lib.tarv_test_emit_events()
"""


@pytest.mark.parametrize(
    "env, shows_debug",
    [({}, False), ({"TARV_LOG_LEVEL": "debug"}, True), ({"TARV_LOG_LEVEL": "not a directive!"}, False)],
)
def test_level_filter(run_python, env, shows_debug):
    r = run_python(EMIT, env_extra=dict(env, NO_COLOR="1"), env_remove=["TARV_LOG_LEVEL"])
    assert r.returncode == 0, r.stderr
    assert " INFO test event info" in r.stderr
    assert ("DEBUG test event debug" in r.stderr) == shows_debug
    assert "TRACE" not in r.stderr


@pytest.mark.parametrize("value, coloured", [("", True), ("1", False)])
def test_no_color(run_python, value, coloured):
    r = run_python(EMIT, env_extra={"NO_COLOR": value})
    assert r.returncode == 0, r.stderr
    assert ("\x1b[" in r.stderr) == coloured
