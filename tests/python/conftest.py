import faulthandler
import os
import signal
import subprocess
import sys

import pytest

# A parent may leave SIGCHLD ignored, and children inherit that: the
# kernel then reaps every child at once, so that neither this process's
# subprocess calls nor the module's calls (here and in the interpreters
# the tests start) could learn how a child ended. The tests count on
# the default.
signal.signal(signal.SIGCHLD, signal.SIG_DFL)

# A test that runs longer than this many seconds is taken for hung: the
# tracebacks of every thread (the test's own function among them) go to
# standard error and the process ends. The test run sets the bound
# (CMakeLists.txt); unset, there is none. faulthandler's watchdog is a
# thread of its own that needs no interpreter lock, so it also ends a
# test stuck inside a call of the module, which holds that lock.
HANG_SECONDS = int(os.environ.get("TARV_TEST_HANG_SECONDS") or 0)
_hang_report = None


def pytest_configure(config):
    # Standard error as it is outside pytest's capture, which is not
    # active while plugins are configured.
    global _hang_report
    if HANG_SECONDS > 0:
        _hang_report = os.fdopen(os.dup(2), "w")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    if _hang_report is None:
        yield
        return
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True, file=_hang_report)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter with the module on its path.
    Its log is at level info without colours, whatever this process
    inherited, unless `env_extra` or `env_remove` say otherwise."""

    def run(code, env_extra=None, env_remove=()):
        env = dict(os.environ, TARV_LOG_LEVEL="info", NO_COLOR="1")
        for k in env_remove:
            env.pop(k, None)
        env.update(env_extra or {})
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)

    return run


FAKES_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")


@pytest.fixture
def https_fake(tmp_path):
    """Starts HTTPS fakes of tests/fakes/ (see https_fake.py there).

    start(hosts, script="https_fake.py") returns a FakeProcess: .env() is
    the environment (TARV_HTTP_CONNECT_TO, SSL_CERT_FILE) to hand to
    run_python, .script(routes) sets the answers, .requests() lists what
    was received. Every fake is stopped after the test."""
    if FAKES_DIR not in sys.path:
        sys.path.insert(0, FAKES_DIR)
    from https_fake import FakeProcess

    started = []

    def start(hosts, script="https_fake.py"):
        directory = tmp_path / ("https-fake-%d" % len(started))
        directory.mkdir()
        fake = FakeProcess(directory, hosts, script)
        started.append(fake)
        return fake

    yield start
    for fake in started:
        fake.stop()


@pytest.fixture
def dbt_cloud(tmp_path, https_fake, monkeypatch):
    """An HTTPS fake of the dbt Cloud host "acme.dbt.test", reached by this
    process, and a credentials file for its account 5 (token
    "secret-token"). Returns (fake, credentials path)."""
    fake = https_fake(["acme.dbt.test"])
    for name, value in fake.env().items():
        monkeypatch.setenv(name, value)
    credentials = tmp_path / "dbt_cloud.yml"
    credentials.write_text("account-id: 5\ntoken-value: secret-token\naccount-host: acme.dbt.test\n")
    return fake, credentials
