import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter with the module on its path."""

    def run(code, env_extra=None, env_remove=()):
        env = dict(os.environ)
        for k in env_remove:
            env.pop(k, None)
        env.update(env_extra or {})
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)

    return run
