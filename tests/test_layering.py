"""The include-direction check that `make test` runs over the engine folders."""
import os
import pathlib
import re
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
CHECK = REPO / ".ci" / "check-layering"


def run_check(root):
    # The check is a shell script: the sanitizer preload of `make test-asan` only slows its tools.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(["bash", str(CHECK), str(root)], capture_output=True, text=True, timeout=60, env=env)


def check_one_file(root, path, text, message):
    """Runs the check over a tree of one file, src/`path`; `message` is what it prints (None: passes)."""
    src = root / "src" / path
    src.parent.mkdir(parents=True)
    src.write_text("// one file\n" + text)
    out = run_check(root)
    if message is None:
        assert out.returncode == 0, out.stdout + out.stderr
    else:
        assert out.returncode == 1
        assert out.stdout == message


def test_this_tree_passes():
    out = run_check(REPO)
    assert out.returncode == 0, out.stdout + out.stderr


KERNEL = "portfolio includes only from: core data execution signals indicators metrics portfolio"
RUN = "run includes only from: core data execution signals indicators metrics portfolio run"
INL = "a re-included file (*-inl.hpp) includes nothing; its includer includes every header first"

# (file under src/, include line, the reason printed; None: allowed)
CASES = [
    ("core/a.hpp", '#include "data/book.hpp"', "core includes only from: core"),
    ("core/a.hpp", '#include "portfolio/state.hpp"', "core includes only from: core"),
    ("core/a.cpp", '#include "../analytics/errors.hpp"', "core includes only from: core"),
    ("data/a.hpp", '#include "execution/queue.hpp"', "data includes only from: core data"),
    ("data/a.hpp", '#include "signals/processor.hpp"', "data includes only from: core data"),
    ("execution/a.cpp", '#include "portfolio/state.hpp"', "execution includes only from: core data execution"),
    ("execution/a.cpp", '#include "analytics/errors.hpp"', "execution includes only from: core data execution"),
    ("portfolio/a.cpp", '#include "analytics/risk_model.hpp"', "portfolio and analytics never include each other"),
    ("analytics/a.cpp", '#include "portfolio/ledger.hpp"', "analytics and portfolio never include each other"),
    ("analytics/a.cpp", '#  include "execution/queue.hpp"', "analytics and execution never include each other"),
    ("metrics/a.cpp", "#include <Python.h>", "engine files do not include Python, NumPy or the binding frame"),
    ("signals/a.cpp", '#include "Python.h"', "engine files do not include Python, NumPy or the binding frame"),
    ("indicators/a.cpp", "#include <numpy/arrayobject.h>", "engine files do not include Python, NumPy or the binding frame"),
    ("strategies/a.cpp", '#include "python/frame.hpp"', "engine files do not include Python, NumPy or the binding frame"),
    ("portfolio/a.cpp", '#include "strategies/portfolio.hpp"', KERNEL),
    ("signals/a.cpp", '#include "portfolio/state.hpp"', "signals includes only from: core data signals"),
    ("signals/a.cpp", '#include "indicators/trend.hpp"', "signals includes only from: core data signals"),
    ("indicators/a.hpp", '#include "strategies/tick.hpp"', "indicators includes only from: core data indicators"),
    ("metrics/a.cpp", '#include "execution/queue.hpp"', "metrics includes only from: core data metrics"),
    ("execution/a.cpp", '#include "signals/processor.hpp"', "execution includes only from: core data execution"),
    ("data/a.cpp", '#include "metrics/quantile.hpp"', "data includes only from: core data"),
    ("strategies/a.cpp", '#include "analytics/errors.hpp"',
     "strategies includes only from: core data execution signals indicators metrics portfolio run strategies"),
    ("analytics/a.cpp", '#include "data/book.hpp"', "analytics includes only from: core analytics"),
    ("analytics/a.cpp", '#include "../strategies/tick.hpp"', "analytics includes only from: core analytics"),
    # The binding frame includes only from core and from itself: no engine folder, no binding file.
    ("python/frame/a.hpp", '#include "analytics/errors.hpp"', "python/frame includes only from: core python/frame"),
    ("python/frame/a.cpp", '#include "../../portfolio/state.hpp"', "python/frame includes only from: core python/frame"),
    ("python/frame/a.hpp", '#include "python/numpy_bridge.hpp"', "python/frame includes only from: core python/frame"),
    ("python/frame/a.cpp", '#include "../classes.hpp"', "python/frame includes only from: core python/frame"),
    ("python/frame/a.hpp", '#include "core/result.hpp"', None),
    ("python/frame/a.cpp", '#include "python/frame/ref.hpp"', None),
    ("python/frame/a.cpp", '#include "ref.hpp"', None),
    ("python/frame/a.hpp", "#include <Python.h>", None),
    ("python/a.cpp", '#include "analytics/errors.hpp"', None),
    ("python/a.cpp", '#include "python/frame/module.hpp"', None),
    # The kernel (portfolio/) sits below the level that runs it (run/), which sits below the runners.
    ("portfolio/engine.cpp", '#include "run/session.hpp"', KERNEL),
    ("portfolio/state.hpp", '#include "../run/kernel_session.hpp"', KERNEL),
    ("portfolio/ledger.cpp", '#include "run/shared_account.hpp"', KERNEL),
    ("portfolio/fills.hpp", '#include "run/setup.hpp"', KERNEL),
    ("run/session.cpp", '#include "strategies/portfolio.hpp"', RUN),
    ("run/driver.cpp", '#include "../strategies/batch.hpp"', RUN),
    ("run/setup.cpp", '#include "analytics/errors.hpp"', RUN),
    ("analytics/a.cpp", '#include "run/setup.hpp"', "analytics includes only from: core analytics"),
    ("portfolio/engine.cpp", '#include "portfolio/ledger.hpp"', None),
    ("portfolio/a.cpp", '#include "session.hpp"', None),
    ("run/session.cpp", '#include "run/shared_account.hpp"', None),
    ("run/setup.cpp", '#include "portfolio/engine.hpp"', None),
    ("run/a.cpp", '#include "../portfolio/state.hpp"', None),
    ("run/driver.cpp", '#include "kernel_session.hpp"', None),
    ("run/a.cpp", '#include "signals/processor.hpp"', None),
    ("strategies/a.cpp", '#include "run/driver.hpp"', None),
    ("python/a.cpp", "#include <Python.h>", None),
    ("strategies/a.cpp", '#include "portfolio/engine.hpp"', None),
    ("strategies/a.cpp", '#include "signals/processor.hpp"', None),
    ("signals/a.cpp", '#include "data/book.hpp"', None),
    ("metrics/a.cpp", '#include "../core/text.hpp"', None),
    ("analytics/a.cpp", '#include "core/arrays.hpp"', None),
    ("portfolio/a.cpp", '#include "execution/queue.hpp"', None),
    ("portfolio/a.cpp", '#include "signals/processor.hpp"', None),
    ("execution/a.cpp", '#include "data/book.hpp"', None),
    ("data/a.cpp", '#include "book.hpp"', None),
    ("core/a.cpp", "#include <vector>", None),
    ("core/a.cpp", '// #include "portfolio/state.hpp"', None),
    # A re-included file (a lane kernel) includes nothing, not even what its own folder may.
    ("analytics/a_lanes-inl.hpp", '#include "core/lanes.hpp"', INL),
    ("indicators/a-inl.hpp", "#include <cmath>", INL),
    ("core/a-inl.hpp", '#  include "a.hpp"', INL),
    ("analytics/a_lanes-inl.hpp", '// #include "core/lanes.hpp"', None),
]


@pytest.mark.parametrize("path, line, reason", CASES)
def test_one_include(tmp_path, path, line, reason):
    src = tmp_path / "src" / path
    src.parent.mkdir(parents=True)
    src.write_text("// one file\n" + line + "\n")
    out = run_check(tmp_path)
    if reason is None:
        assert out.returncode == 0, out.stdout + out.stderr
    else:
        target = re.search(r'include\s*[<"]([^>"]*)', line).group(1)
        assert out.returncode == 1
        assert out.stdout == f"src/{path}:2: includes {target}: {reason}\n"
        assert "layering check failed" in out.stderr


def test_a_folder_without_a_rank_fails(tmp_path):
    src = tmp_path / "src" / "extras" / "a.cpp"
    src.parent.mkdir(parents=True)
    src.write_text("// one file\n")
    out = run_check(tmp_path)
    assert out.returncode == 1
    assert out.stdout == "src/extras: a folder without a rank; give it one in .ci/check-layering\n"


UNQUOTED = "src/analytics/a.cpp:2: TW_LANE_KERNEL must name a quoted *-inl.hpp file\n"


@pytest.mark.parametrize("kernel, message", [
    ('"analytics/a_lanes.hpp"', "src/analytics/a.cpp:2: TW_LANE_KERNEL names analytics/a_lanes.hpp: "
                                "a lane kernel file is named *-inl.hpp\n"),
    ('"analytics/a_lanes-inl.hpp"', None),
    ('"analytics/a_lanes-inl.hpp"  // the kernel', None),
    # Only a quoted name is read, so any other spelling is refused, whatever it names.
    ("<analytics/a_lanes.hpp>", UNQUOTED),
    ("<analytics/a_lanes-inl.hpp>", UNQUOTED),
    ("KERNEL_FILE", UNQUOTED),
    ('KERNEL_FILE "analytics/a_lanes-inl.hpp"', UNQUOTED),
])
def test_a_lane_kernel_is_named_to_be_checked(tmp_path, kernel, message):
    # A kernel named like a header would escape the rule that it includes nothing.
    check_one_file(tmp_path, "analytics/a.cpp", f'#define TW_LANE_KERNEL {kernel}\n#include "core/lane_builds.hpp"\n',
                   message)


TARGET = ("a .cpp includes every header before its #pragma GCC target, "
          "and after it only a re-included file (*-inl.hpp)")


@pytest.mark.parametrize("path, lines, message", [
    ("analytics/a.cpp", ['#pragma GCC target("avx2,fma")', '#include "analytics/dense.hpp"'],
     f"src/analytics/a.cpp:3: includes analytics/dense.hpp: {TARGET}\n"),
    ("analytics/a.cpp", ['#  pragma GCC target("avx2")', "#include <cstddef>", '#include "analytics/dense-inl.hpp"'],
     f"src/analytics/a.cpp:3: includes cstddef: {TARGET}\n"),
    ("indicators/a.cpp", ['#pragma GCC target("avx2")', '#define KERNEL "indicators/a-inl.hpp"', "#include KERNEL"],
     f"src/indicators/a.cpp:4: includes KERNEL: {TARGET}\n"),
    # Headers first, then the re-included file: what the AVX2 build of the dense kernels does.
    ("analytics/a.cpp", ['#include "analytics/dense.hpp"', '#pragma GCC target("avx2,fma")',
                         '#include "analytics/dense-inl.hpp"'], None),
    ("analytics/a.cpp", ["#pragma GCC push_options", '#pragma GCC target("avx2")', "#pragma GCC pop_options",
                         '#include "analytics/dense.hpp"'], None),
    # A header's region holds what its includer names (core/lane_builds.hpp): the kernel rules hold it.
    ("core/a.hpp", ['#pragma GCC target("avx2")', "#include TW_LANE_KERNEL"], None),
])
def test_a_cpp_includes_nothing_but_a_kernel_after_a_target_pragma(tmp_path, path, lines, message):
    # A header first included inside the region would have its inline functions built for AVX2.
    check_one_file(tmp_path, path, "\n".join(lines) + "\n", message)
