import os
import subprocess
import sys

import pytest


def run_python(code: str) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter with this test run's import path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)


@pytest.fixture
def probe():
    return pytest.importorskip("_tarnwick_probe")
