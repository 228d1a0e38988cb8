"""The 2-D panels of simulate_rebalance_policy and composite_scores. An ordinary call reads them in
place. When a later argument's conversion runs Python code (a user object's __float__ or
iteration) that changes a panel's values or resizes it, simulate_rebalance_policy reads the panel
as it was when converted, composite_scores as it is once every argument is converted: what each
has always done."""
import numpy as np
import pytest

import _tarnwick as tw


def rebalance_inputs():
    rng = np.random.default_rng(0)
    prices = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, (60, 4)), axis=0))
    return prices, np.full((60, 4), 0.25)


def rebalance(prices, weights, capital=1e6, **kw):
    r = tw.simulate_rebalance_policy(prices, weights, capital, "calendar", 5.0, periods_per_year=252.0, **kw)
    return r.n_trades, r.equity_curve().tobytes(), r.turnover().tobytes()


def factor_inputs():
    rng = np.random.default_rng(1)
    return [rng.normal(size=(10, 5)) for _ in range(3)], np.array([0.5, 0.3, 0.2])


class Float:
    """A number whose conversion first runs `act`."""

    def __init__(self, value, act):
        self.value, self.act = value, act

    def __float__(self):
        self.act()
        return self.value


class Factors:
    """A sequence of panels whose item i runs `act` first: panels before it are converted by then."""

    def __init__(self, panels, act, at=1):
        self.panels, self.act, self.at = panels, act, at

    def __len__(self):
        return len(self.panels)

    def __getitem__(self, i):
        if i == self.at:
            self.act()
        return self.panels[i]


def scale(panel):
    def act():
        panel[::2] *= 1.5
    return act


def grow(panel):
    def act():  # a new buffer: the old one is freed
        panel.resize((600, panel.shape[1] * 4), refcheck=False)
    return act


def rebalance_case(change, where):
    prices, weights = rebalance_inputs()
    want = rebalance(prices.copy(), weights.copy())
    target = prices if where == "prices" else weights
    if where == "prices":
        got = rebalance(prices, weights, Float(1e6, change(target)))
    else:  # a later keyword argument
        got = rebalance(prices, weights, min_trade_value=Float(0.0, change(target)))
    return got, want


def composite_case(change, _where):
    factors, weights = factor_inputs()
    got = outcome(lambda: tw.composite_scores(Factors(factors, change(factors[0])), weights))
    return got, outcome(lambda: tw.composite_scores(factors, weights))  # the panels as changed


def outcome(call):
    try:
        return call().tobytes()
    except ValueError as e:
        return str(e)


@pytest.mark.parametrize("change", [scale, grow], ids=["values changed", "resized"])
@pytest.mark.parametrize("case, where", [(rebalance_case, "prices"), (rebalance_case, "target_weights"),
                                         (composite_case, "factors")], ids=["rebalance prices",
                                                                            "rebalance weights", "composite"])
def test_a_panel_changed_by_a_later_arguments_conversion(case, where, change):
    got, want = case(change, where)
    assert got == want


def test_a_resized_factor_is_refused_by_its_new_shape():
    factors, weights = factor_inputs()
    with pytest.raises(ValueError, match="^factor 1 shape 10x5 differs from factor 0 shape 600x20$"):
        tw.composite_scores(Factors(factors, grow(factors[0])), weights)


def test_a_call_made_while_converting_leaves_the_outer_calls_panels_copied():
    prices, weights = rebalance_inputs()
    want = rebalance(prices.copy(), weights.copy())
    inner = []

    def act():  # an ordinary call (its panels read in place), then a change to the outer panel
        inner.append(rebalance(*rebalance_inputs()))
        prices[::2] *= 1.5

    got = rebalance(prices, weights, Float(1e6, act))
    assert got == want and inner == [want]


def test_ordinary_calls_answer_as_before():
    prices, weights = rebalance_inputs()
    assert rebalance(prices, weights) == rebalance(prices.copy(), weights.copy(), 1_000_000)
    factors, w = factor_inputs()
    assert tw.composite_scores(factors, w).tobytes() == tw.composite_scores(tuple(factors), w).tobytes()
