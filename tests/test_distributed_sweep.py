"""examples/distributed_sweep.py imported and driven on a two-process LocalCluster, whose processes
import the module themselves (from this process's PYTHONPATH), and run as a script the way the
README shows, against a LocalCluster of its own and against a running `dask scheduler` with two
`dask worker` processes, where its functions travel by value. Either way the gathered rows equal one
local batch_single_backtest over the whole grid, and a worker reads an .npz file once, not once per
partition."""
import contextlib
import importlib.util
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import _tarnwick as tw

pd = pytest.importorskip("pandas")
distributed = pytest.importorskip("distributed")

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "distributed_sweep.py"
GRID = [(fast, slow) for fast in (3, 5, 8) for slow in (12, 20) if fast < slow] + [(2, 4)]
CONFIG = {"fees": 0.001, "initial_capital": 50_000.0}

WAIT = 60  # seconds for a process of ours to come up, register or stop
RUN = 180  # seconds for one run of the script

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="worker processes are not run under the sanitizer runtime")


def import_path():
    """PYTHONPATH for other processes: where this one imports the module from (absolute, since
    `make test` gives a relative one) ahead of its own."""
    return os.pathsep.join(filter(None, [os.path.dirname(tw.__file__), os.environ.get("PYTHONPATH")]))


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
    # The workers are spawned processes that import the module themselves.
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PYTHONPATH", import_path())
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                      worker_dashboard_address=None) as cluster, distributed.Client(cluster) as c:
            yield c


def stop(process):
    """Ends a process we started in a session of its own and every process it started in turn:
    SIGTERM to its group, SIGKILL to whatever is left of the group after a bounded wait."""
    def signal_group(sig):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, sig)
            return True
        return False

    signal_group(signal.SIGTERM)
    deadline = time.monotonic() + WAIT
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.wait(timeout=WAIT)
    while signal_group(0) and time.monotonic() < deadline:
        time.sleep(0.1)
    signal_group(signal.SIGKILL)
    process.wait(timeout=WAIT)


def start(args, log):
    """`python -m dask <args>` in a session of its own, so that `stop` also reaches the worker
    processes a nanny spawns; the scheduler imports the module too, since it unpacks the tasks."""
    return subprocess.Popen([sys.executable, "-m", "dask", *args], stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=dict(os.environ, PYTHONPATH=import_path()),
                            start_new_session=True)


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """The address of a `dask scheduler` on 127.0.0.1 and a client of it, once two `dask worker`
    processes of one thread each have registered; all of them are stopped afterwards."""
    home = tmp_path_factory.mktemp("cluster")
    address_file, log_file = home / "scheduler.json", home / "cluster.log"
    with contextlib.ExitStack() as stack:
        log = stack.enter_context(open(log_file, "w"))
        # Port 0: the scheduler binds a free port itself and writes its address to the file. Should
        # this process die, the scheduler ends once idle and the workers once it is gone.
        scheduler = start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                           "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(address_file),
                           "--idle-timeout", "600s"], log)
        stack.callback(stop, scheduler)
        deadline = time.monotonic() + WAIT
        address = None
        while address is None:
            with contextlib.suppress(FileNotFoundError, json.JSONDecodeError):
                address = json.loads(address_file.read_text())["address"]
            if address is None and (scheduler.poll() is not None or time.monotonic() > deadline):
                pytest.fail(f"the scheduler did not come up:\n{log_file.read_text()}")
            time.sleep(0.1)
        assert address.startswith("tcp://127.0.0.1:")
        workers = start(["worker", address, "--nthreads", "1", "--nworkers", "2", "--host", "127.0.0.1",
                         "--no-dashboard", "--local-directory", str(home), "--death-timeout", "60"], log)
        stack.callback(stop, workers)
        client = stack.enter_context(distributed.Client(address, timeout=WAIT))
        try:
            client.wait_for_workers(2, timeout=WAIT)
        except TimeoutError:
            pytest.fail(f"the workers did not register:\n{log_file.read_text()}")
        yield address, client


@contextlib.contextmanager
def npz_reads(client):
    """Counts the .npz reads (np.load calls) of each worker process while the block runs; the
    dict it gives is filled with {pid: reads} at the end of the block."""
    def count():  # the functions are local, so they travel to the workers by value
        load = np.load

        def counting(*args, **kwargs):
            counting.reads += 1
            return load(*args, **kwargs)
        counting.reads, counting.load = 0, load
        np.load = counting

    def restore():
        counting, np.load = np.load, np.load.load
        return os.getpid(), counting.reads

    reads = {}
    client.run(count)
    try:
        yield reads
    finally:
        reads.update(client.run(restore).values())


def run_script(args, cwd):
    """The example as a script in a session of its own; its output, once it and all it started ended."""
    process = subprocess.Popen([sys.executable, str(EXAMPLE), *args], cwd=cwd, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                               env=dict(os.environ, PYTHONPATH=import_path()), start_new_session=True)
    try:
        out, err = process.communicate(timeout=RUN)
    finally:
        stop(process)
    assert process.returncode == 0, err
    return out


def local_rows(module, bars, grid=GRID, config=CONFIG):
    """One batch over the whole grid in this process."""
    items = [tw.BatchSingleItem(f"{f}/{s}", *module.crossover_signals(bars["close"], f, s)) for f, s in grid]
    results = tw.batch_single_backtest(*(bars[c] for c in module.COLUMNS), items,
                                       config=tw.BacktestConfig(**config))
    return pd.DataFrame([{"fast": f, "slow": s, **r.metrics.to_dict()} for (f, s), (_, r) in zip(grid, results)])


@pytest.mark.parametrize("source", ["arrays", "npz"])
def test_distributed_rows_equal_one_local_batch(sweep_module, client, source, tmp_path):
    bars = sweep_module.generated_bars(n=400, seed=3)
    if source == "npz":
        path = tmp_path / "bars.npz"
        np.savez(path, **bars)
        data = path
    else:
        data = bars
    with npz_reads(client) as reads:
        table = sweep_module.sweep(client, data, GRID, partitions=3, config=CONFIG, timeout=120)
    # Three partitions on two workers: one worker ran two, so a read per partition would show.
    assert max(reads.values()) == (1 if source == "npz" else 0)
    pids = client.run(os.getpid)
    assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()
    assert list(zip(table["fast"], table["slow"])) == GRID
    assert table["Total Trades"].sum() > 0
    pd.testing.assert_frame_equal(table, local_rows(sweep_module, bars), check_exact=True)


def test_a_rewritten_file_is_read_again(sweep_module, client, tmp_path):
    path = tmp_path / "bars.npz"
    for n in (300, 500):
        bars = sweep_module.generated_bars(n=n, seed=n)
        np.savez(path, **bars)
        table = sweep_module.sweep(client, path, GRID, partitions=3, config=CONFIG, timeout=120)
        pd.testing.assert_frame_equal(table, local_rows(sweep_module, bars), check_exact=True)


@pytest.mark.parametrize("data", ["generated", "npz"])
@pytest.mark.parametrize("cluster", ["scheduler", "local"])
def test_script_rows_equal_one_local_batch(sweep_module, request, cluster, data, tmp_path):
    """The commands the README shows, with --data and --out: the rows saved equal one local batch
    over the script's grid and configuration, exactly (the CSV keeps every digit of a float)."""
    args = ["--out", "rows.csv"]
    if data == "npz":
        bars = sweep_module.generated_bars(n=700, seed=5)
        np.savez(tmp_path / "bars.npz", **bars)
        args += ["--data", str(tmp_path / "bars.npz")]
    else:
        bars = sweep_module.generated_bars()  # the script's own bars
    if cluster == "scheduler":
        address, client = request.getfixturevalue("scheduler")
        with npz_reads(client) as reads:
            out = run_script([address, *args], tmp_path)
        # Eight partitions (the default) on two workers: a read per partition would show.
        assert len(reads) == 2 and max(reads.values()) == (1 if data == "npz" else 0)
    else:
        out = run_script(args, tmp_path)
    rows = pd.read_csv(tmp_path / "rows.csv")
    assert out.startswith(f"{len(sweep_module.GRID)} runs;")
    assert list(zip(rows["fast"], rows["slow"])) == sweep_module.GRID
    assert rows["Total Trades"].sum() > 0
    pd.testing.assert_frame_equal(rows, local_rows(sweep_module, bars, sweep_module.GRID, sweep_module.CONFIG),
                                  check_exact=True)


def test_partitions_cover_the_grid_in_order(sweep_module):
    for count in (1, 2, 3, len(GRID), len(GRID) + 5):
        parts = sweep_module.partitions_of(GRID, count)
        assert [p for part in parts for p in part] == GRID
        assert all(parts) and len(parts) == min(count, len(GRID))
