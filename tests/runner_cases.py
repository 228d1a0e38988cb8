"""Helpers shared by the tests of the collective runners (basket, portfolio, multi-strategy)."""
import numpy as np
import pytest

DAY = 86_400_000_000_000
INSTRUMENT_FIELDS = ("timestamps", "open", "high", "low", "close", "volume", "entries", "exits")


def flags(n, on):
    """n bools, set at the indices `on`."""
    f = np.zeros(n, dtype=bool)
    f[list(on)] = True
    return f


def engine_failure(fn):
    """The text of the EngineFailure that fn() raises (it derives from BaseException only)."""
    try:
        fn()
    except BaseException as e:  # noqa: BLE001
        assert type(e).__name__ == "EngineFailure", repr(e)
        assert not isinstance(e, Exception)
        return str(e)
    pytest.fail("no EngineFailure")


def resized(instrument, name, length):
    """An `instruments` tuple with one array cut to `length` or padded with zeros up to it."""
    out = list(instrument)
    k = INSTRUMENT_FIELDS.index(name)
    a = out[k]
    out[k] = a[:length].copy() if length <= len(a) else np.append(a, np.zeros(length - len(a), a.dtype))
    return tuple(out)
