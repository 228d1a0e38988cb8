"""examples/distributed_sweep.py on a two-process LocalCluster: the partitions run on other
processes, which import the module themselves (from this process's PYTHONPATH), and the gathered
rows equal one local batch_single_backtest over the whole grid."""
import importlib.util
import os
import pathlib
import sys

import numpy as np
import pytest

import _tarnwick as tw

pd = pytest.importorskip("pandas")
distributed = pytest.importorskip("distributed")

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "distributed_sweep.py"
GRID = [(fast, slow) for fast in (3, 5, 8) for slow in (12, 20) if fast < slow] + [(2, 4)]
CONFIG = {"fees": 0.001, "initial_capital": 50_000.0}

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="worker processes are not run under the sanitizer runtime")


@pytest.fixture(scope="module")
def sweep_module():
    spec = importlib.util.spec_from_file_location("distributed_sweep", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # as an import would: its tasks name its functions
    spec.loader.exec_module(module)
    yield module
    del sys.modules[spec.name]


@pytest.fixture(scope="module")
def client():
    # The workers are spawned processes that import the module themselves: from this process's
    # import path, and from PYTHONPATH, made absolute here since `make test` gives a relative one.
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PYTHONPATH", os.pathsep.join(filter(None, [os.path.dirname(tw.__file__),
                                                              os.environ.get("PYTHONPATH")])))
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                      worker_dashboard_address=None) as cluster, distributed.Client(cluster) as c:
            yield c


def local_rows(module, bars):
    """One batch over the whole grid in this process."""
    items = [tw.BatchSingleItem(f"{f}/{s}", *module.crossover_signals(bars["close"], f, s)) for f, s in GRID]
    results = tw.batch_single_backtest(*(bars[c] for c in module.COLUMNS), items,
                                       config=tw.BacktestConfig(**CONFIG))
    return pd.DataFrame([{"fast": f, "slow": s, **r.metrics.to_dict()} for (f, s), (_, r) in zip(GRID, results)])


@pytest.mark.parametrize("source", ["arrays", "npz"])
def test_distributed_rows_equal_one_local_batch(sweep_module, client, source, tmp_path):
    bars = sweep_module.generated_bars(n=400, seed=3)
    if source == "npz":
        path = tmp_path / "bars.npz"
        np.savez(path, **bars)
        data = path
    else:
        data = bars
    table = sweep_module.sweep(client, data, GRID, partitions=3, config=CONFIG, timeout=120)
    pids = client.run(os.getpid)
    assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()
    assert list(zip(table["fast"], table["slow"])) == GRID
    assert table["Total Trades"].sum() > 0
    pd.testing.assert_frame_equal(table, local_rows(sweep_module, bars), check_exact=True)


def test_partitions_cover_the_grid_in_order(sweep_module):
    for count in (1, 2, 3, len(GRID), len(GRID) + 5):
        parts = sweep_module.partitions_of(GRID, count)
        assert [p for part in parts for p in part] == GRID
        assert all(parts) and len(parts) == min(count, len(GRID))
