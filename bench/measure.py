"""Timing and peak-memory helpers shared by the benchmark scripts."""
import os
import subprocess
import sys
import time

import numpy as np

PEAK_CODE = """
import sys
sys.path[:0] = {path!r}
sys.argv = ["bench"]
import {module} as b
data = b.{make}()
lib = b.{load}()
b.{run}(lib, data)  # warm-up (and compilation)
hwm = lambda: int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0])
rss = lambda: int(open('/proc/self/status').read().split('VmRSS:')[1].split()[0])
base = rss()
out = b.{run}(lib, data)
print((hwm() - base) / 1024.0)
"""


FIRST_CALL_CODE = """
import sys
sys.path[:0] = {path!r}
sys.argv = ["bench"]
import {module} as b
data = b.{make}()
lib = b.{load}()
status = lambda key: int(open('/proc/self/status').read().split(key + ':')[1].split()[0])
open('/proc/self/clear_refs', 'w').write('5')  # restarts the high-water mark
base = status('VmRSS')
out = b.{run}(lib, data)
print((status('VmHWM') - base) / 1024.0)
"""


def median_time(fn, repeat):
    """Median wall time of `repeat` calls of fn, in seconds."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def interleaved_medians(fns, repeat):
    """Median wall time of each function over `repeat` rounds that call them in turn, so that load
    from other processes hits all of them alike; in seconds."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, out in zip(fns, times):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return [float(np.median(t)) for t in times]


def peak_memory_mib(module, make, load, run):
    """Peak resident memory above the pre-call level for one call of `module.run(module.load(),
    module.make())`, in a fresh interpreter, in MiB.

    The high-water mark includes the warm-up call; a second call that needs no more memory than the
    first shows the growth of that first one, which is what is reported."""
    path = [os.path.dirname(os.path.abspath(__file__))] + [p for p in sys.path if p]
    code = PEAK_CODE.format(path=path, module=module, make=make, load=load, run=run)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def first_call_memory_mib(module, make, load, run):
    """Peak resident memory above the level before a first call of `module.run(module.load(),
    module.make())`, in a fresh interpreter, in MiB: the high-water mark is restarted after the data
    is built, so neither the data's temporaries nor memory an earlier call left to the allocator
    hide or inflate it."""
    path = [os.path.dirname(os.path.abspath(__file__))] + [p for p in sys.path if p]
    code = FIRST_CALL_CODE.format(path=path, module=module, make=make, load=load, run=run)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])
