"""The README's quick starts run as written: a user pastes them, so they must not rot."""
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)


def test_readme_has_quick_starts():
    assert BLOCKS


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_quick_start_runs(code, capsys):
    exec(compile(code, str(README), "exec"), {"__name__": "__readme__"})
