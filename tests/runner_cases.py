"""Helpers shared by the runner, result and optimiser tests: signal flags, the EngineFailure text,
resized instruments and the runners' own curves and ratios."""
import math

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


def check_curves_and_ratios(r, capital, periods_per_year=365):
    """The curves of a runner's own loop and the per-bar figures of its metrics subset: returns on
    the bar before, drawdown below the running peak from the capital, Sharpe of the returns over
    `periods_per_year`, the largest drawdown and Calmar."""
    eq, rets = r.equity_curve(), r.returns()
    assert rets[0] == 0.0
    assert rets[1:] == pytest.approx(eq[1:] / eq[:-1] - 1)
    peak = np.maximum.accumulate(np.concatenate([[capital], eq]))[1:]
    assert r.drawdown_curve() == pytest.approx((peak - eq) / peak * 100)
    m = r.metrics
    assert m.sharpe_ratio == pytest.approx(math.sqrt(periods_per_year) * rets.mean() / rets.std(ddof=1))
    assert m.max_drawdown_pct == pytest.approx(r.drawdown_curve().max())
    assert m.calmar_ratio == pytest.approx(m.total_return_pct / m.max_drawdown_pct)
