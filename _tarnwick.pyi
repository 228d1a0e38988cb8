# The type stub of _tarnwick, generated from the built module by tools/make_stubs.py; do not edit.
# Regenerate with: make stubs (or: PYTHONPATH=build/dev .venv/bin/python tools/make_stubs.py)
from collections.abc import Sequence
from typing import TypeAlias, TypedDict, final

import numpy as np
from numpy.typing import NDArray

__all__ = [
    'SESSION_NSE',
    'SESSION_MCX',
    'SESSION_CDS',
    'SESSION_CONTINUOUS',
    'IST_OFFSET_NS',
    'BacktestConfig',
    'InstrumentConfig',
    'StopConfig',
    'TargetConfig',
    'BacktestResult',
    'BacktestMetrics',
    'Trade',
    'Order',
    'PortfolioResult',
    'InstrumentSummary',
    'run_single_backtest',
    'run_basket_backtest',
    'run_portfolio_backtest',
    'run_options_backtest',
    'run_pairs_backtest',
    'run_multi_backtest',
    'run_spread_backtest',
    'run_tick_backtest',
    'InstrumentSpec',
    'Indicator',
    'BarAggregator',
    'aggregate_bars',
    'bars_from_ticks',
    'KernelSession',
    'PortfolioSession',
    'EngineEvent',
    'PositionSnapshot',
    'resolve_atr_period',
    'BatchSpreadItem',
    'batch_spread_backtest',
    'BatchSingleItem',
    'batch_single_backtest',
    'simulate_portfolio_mc',
    'RiskModel',
    'OptimizerConfig',
    'OptimizationResult',
    'RiskContributions',
    'OptimizeItem',
    'RebalanceSimResult',
    'RankIC',
    'estimate_covariance',
    'optimize_portfolio',
    'batch_optimize_portfolios',
    'compute_risk_contributions',
    'winsorize_panel',
    'zscore_panel',
    'rank_panel',
    'momentum_panel',
    'composite_scores',
    'rank_ic',
    'simulate_rebalance_policy',
    'indian_cost_schedule',
    'compute_tick_entry_signals',
    'compute_tick_exit_signals',
    'tick_spread_pct',
    'buy_sell_imbalance_delta',
    'return_window',
    'realized_vol_rolling',
    'oi_position_pct',
    'tick_velocity',
    'sma',
    'ema',
    'rsi',
    'macd',
    'stochastic',
    'atr',
    'bollinger_bands',
    'adx',
    'vwap',
    'supertrend',
    'rolling_min',
    'rolling_max',
]

_Instrument: TypeAlias = tuple[NDArray[np.int64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.bool_], NDArray[np.bool_], int, float, str]
"""(timestamps, open, high, low, close, volume, entries, exits, direction, weight, symbol)"""
_Strategy: TypeAlias = tuple[NDArray[np.bool_], NDArray[np.bool_], int, float, str]
"""(entries, exits, direction, weight, name)"""
_Leg: TypeAlias = tuple[str, float, int, int]
"""(option type, strike, direction, quantity)"""
_MetricValue: TypeAlias = float | int | None

class _MonteCarloResult(TypedDict):
    percentile_paths: list[tuple[float, list[float]]]
    final_values: NDArray[np.float64]
    expected_return: float
    probability_of_loss: float
    var_95: float
    cvar_95: float

SESSION_NSE: float

SESSION_MCX: float

SESSION_CDS: float

SESSION_CONTINUOUS: float

IST_OFFSET_NS: int

@final
class BacktestConfig:
    """Python-exposed backtest configuration."""
    def __new__(
        cls,
        initial_capital: float = 100000.0,
        fees: float = 0.001,
        slippage: float = 0.0,
        upon_bar_close: bool = True,
        apply_slippage: bool = True,
        periods_per_year: float | None = None,
        risk_free_rate: float = 0.0,
        session_minutes: float | None = None,
        fee_segment: str | None = None,
        max_positions: int | None = None,
        max_drawdown_pct: float | None = None,
        legacy_annualization: bool = False,
        fill_prob_limit: float = 1.0,
        fill_prob_slippage: float = 0.0,
        fill_seed: int = 0,
        bar_path_adaptive: bool = False,
        queue_fill_model: bool = False,
        partial_fills: bool = False,
        order_latency_ns: int = 0,
        session_tz_offset_ns: int = 0,
        limit_slippage: float = 0.0,
        liquidate_on_margin_call: bool = False,
        squareoff_time: str | None = None,
        fill_timing: str | None = None,
    ) -> BacktestConfig: ...
    def set_fixed_stop(self, percent: float) -> None:
        """Set fixed percentage stop-loss."""
    def set_atr_stop(self, multiplier: float, period: int) -> None:
        """Set ATR-based stop-loss."""
    def set_trailing_stop(self, percent: float) -> None:
        """Set trailing stop-loss."""
    def set_fixed_target(self, percent: float) -> None:
        """Set fixed percentage take-profit."""
    def set_atr_target(self, multiplier: float, period: int) -> None:
        """Set ATR-based take-profit."""
    def set_risk_reward_target(self, ratio: float) -> None:
        """Set risk-reward based take-profit."""
    @property
    def initial_capital(self) -> float: ...
    @initial_capital.setter
    def initial_capital(self, value: float) -> None: ...
    @property
    def fees(self) -> float: ...
    @fees.setter
    def fees(self, value: float) -> None: ...
    @property
    def slippage(self) -> float: ...
    @slippage.setter
    def slippage(self, value: float) -> None: ...
    @property
    def upon_bar_close(self) -> bool:
        """Deprecated in favor of `fill_timing`: `True` maps to
        `"same_bar_close"`, `False` to `"next_bar_open"`. An explicit
        `fill_timing` wins over this flag.
        """
    @upon_bar_close.setter
    def upon_bar_close(self, value: bool) -> None: ...
    @property
    def apply_slippage(self) -> bool:
        """Whether `slippage` is applied to fills. Ignored entirely before 0.5.0."""
    @apply_slippage.setter
    def apply_slippage(self, value: bool) -> None: ...
    @property
    def periods_per_year(self) -> float | None:
        """Explicit annualization factor; `None` infers it from bar spacing."""
    @periods_per_year.setter
    def periods_per_year(self, value: float | None) -> None: ...
    @property
    def risk_free_rate(self) -> float:
        """Annual risk-free rate as a fraction."""
    @risk_free_rate.setter
    def risk_free_rate(self, value: float) -> None: ...
    @property
    def session_minutes(self) -> float | None:
        """Trading minutes per session for intraday annualization.

        NSE equity 375, MCX 870, CDS 480. `0` marks a 24x7 market.
        `None` defaults to NSE.
        """
    @session_minutes.setter
    def session_minutes(self, value: float | None) -> None: ...
    @property
    def fee_segment(self) -> str | None:
        """Itemized Indian cost segment, e.g. "NSE", "NFO-OPT", "MCX-FUT".

        When set, the engine charges the real regulatory schedule instead of
        the flat `fees` fraction, and reports the breakdown per trade.
        """
    @fee_segment.setter
    def fee_segment(self, value: str | None) -> None: ...
    @property
    def max_positions(self) -> int | None:
        """Maximum concurrent open positions. `None` is unlimited."""
    @max_positions.setter
    def max_positions(self, value: int | None) -> None: ...
    @property
    def max_drawdown_pct(self) -> float | None:
        """Drawdown percent that halts new entries. `None` disables."""
    @max_drawdown_pct.setter
    def max_drawdown_pct(self, value: float | None) -> None: ...
    @property
    def legacy_annualization(self) -> bool:
        """Reproduce pre-0.5.0 annualization constants."""
    @legacy_annualization.setter
    def legacy_annualization(self, value: bool) -> None: ...
    @property
    def fill_prob_limit(self) -> float:
        """Probability a marketable resting limit order fills (1.0 = always)."""
    @fill_prob_limit.setter
    def fill_prob_limit(self, value: float) -> None: ...
    @property
    def fill_prob_slippage(self) -> float:
        """Probability a stop/market fill slips one tick against the trader."""
    @fill_prob_slippage.setter
    def fill_prob_slippage(self, value: float) -> None: ...
    @property
    def queue_fill_model(self) -> bool:
        """Fill resting limits from observed queue position (needs depth data)."""
    @queue_fill_model.setter
    def queue_fill_model(self, value: bool) -> None: ...
    @property
    def partial_fills(self) -> bool:
        """Fill typed orders across prints on the tick path (partial fills)."""
    @partial_fills.setter
    def partial_fills(self, value: bool) -> None: ...
    @property
    def order_latency_ns(self) -> int:
        """Order-entry latency on the tick path (ns); 0 = same-print."""
    @order_latency_ns.setter
    def order_latency_ns(self, value: int) -> None: ...
    @property
    def session_tz_offset_ns(self) -> int:
        """Offset for the trading date DAY orders expire on (0 = UTC)."""
    @session_tz_offset_ns.setter
    def session_tz_offset_ns(self, value: int) -> None: ...
    @property
    def squareoff_time_minutes(self) -> int | None:
        """Squareoff time as minutes from local midnight; `None` disables.

        Set through the `squareoff_time` "HH:MM" argument, not directly.
        """
    @property
    def limit_slippage(self) -> float:
        """Adverse adjustment on limit fills, as a fraction of the limit price."""
    @limit_slippage.setter
    def limit_slippage(self, value: float) -> None: ...
    @property
    def liquidate_on_margin_call(self) -> bool:
        """Force-close positions on a margin call instead of only halting entries."""
    @liquidate_on_margin_call.setter
    def liquidate_on_margin_call(self, value: bool) -> None: ...
    @property
    def fill_seed(self) -> int:
        """Seed for the stochastic-fill RNG."""
    @fill_seed.setter
    def fill_seed(self, value: int) -> None: ...
    @property
    def bar_path_adaptive(self) -> bool:
        """Infer intra-bar high/low order from candle geometry on stop/target
        conflicts; false keeps the legacy stop-first assumption.
        """
    @bar_path_adaptive.setter
    def bar_path_adaptive(self, value: bool) -> None: ...
    @property
    def fill_timing(self) -> str | None:
        """The execution-timing policy, or `None` when it derives from the
        deprecated `upon_bar_close` flag.
        """

@final
class InstrumentConfig:
    """Python-exposed per-instrument configuration."""
    def __new__(
        cls,
        lot_size: float | None = None,
        alloted_capital: float | None = None,
        existing_qty: float | None = None,
        avg_price: float | None = None,
    ) -> InstrumentConfig: ...
    def set_fixed_stop(self, percent: float) -> None:
        """Set fixed percentage stop-loss override."""
    def set_atr_stop(self, multiplier: float, period: int) -> None:
        """Set ATR-based stop-loss override."""
    def set_trailing_stop(self, percent: float) -> None:
        """Set trailing stop-loss override."""
    def set_fixed_target(self, percent: float) -> None:
        """Set fixed percentage take-profit override."""
    def set_atr_target(self, multiplier: float, period: int) -> None:
        """Set ATR-based take-profit override."""
    def set_risk_reward_target(self, ratio: float) -> None:
        """Set risk-reward based take-profit override."""
    @property
    def lot_size(self) -> float | None: ...
    @lot_size.setter
    def lot_size(self, value: float | None) -> None: ...
    @property
    def alloted_capital(self) -> float | None: ...
    @alloted_capital.setter
    def alloted_capital(self, value: float | None) -> None: ...
    @property
    def existing_qty(self) -> float | None: ...
    @existing_qty.setter
    def existing_qty(self, value: float | None) -> None: ...
    @property
    def avg_price(self) -> float | None: ...
    @avg_price.setter
    def avg_price(self, value: float | None) -> None: ...

@final
class StopConfig:
    """Python-exposed stop configuration."""
    def __new__(cls) -> StopConfig: ...
    @staticmethod
    def fixed(percent: float) -> StopConfig: ...
    @staticmethod
    def atr(multiplier: float, period: int) -> StopConfig: ...
    @staticmethod
    def trailing(percent: float) -> StopConfig: ...
    @property
    def stop_type(self) -> str: ...
    @stop_type.setter
    def stop_type(self, value: str) -> None: ...
    @property
    def percent(self) -> float | None: ...
    @percent.setter
    def percent(self, value: float | None) -> None: ...
    @property
    def multiplier(self) -> float | None: ...
    @multiplier.setter
    def multiplier(self, value: float | None) -> None: ...
    @property
    def period(self) -> int | None: ...
    @period.setter
    def period(self, value: int | None) -> None: ...

@final
class TargetConfig:
    """Python-exposed target configuration."""
    def __new__(cls) -> TargetConfig: ...
    @staticmethod
    def fixed(percent: float) -> TargetConfig: ...
    @staticmethod
    def atr(multiplier: float, period: int) -> TargetConfig: ...
    @staticmethod
    def risk_reward(ratio: float) -> TargetConfig: ...
    @property
    def target_type(self) -> str: ...
    @target_type.setter
    def target_type(self, value: str) -> None: ...
    @property
    def percent(self) -> float | None: ...
    @percent.setter
    def percent(self, value: float | None) -> None: ...
    @property
    def multiplier(self) -> float | None: ...
    @multiplier.setter
    def multiplier(self, value: float | None) -> None: ...
    @property
    def period(self) -> int | None: ...
    @period.setter
    def period(self, value: int | None) -> None: ...
    @property
    def ratio(self) -> float | None: ...
    @ratio.setter
    def ratio(self, value: float | None) -> None: ...

@final
class BacktestResult:
    """Python-exposed backtest result."""
    def equity_curve(self) -> NDArray[np.float64]:
        """Get equity curve as numpy array."""
    def drawdown_curve(self) -> NDArray[np.float64]:
        """Get drawdown curve as numpy array."""
    def returns(self) -> NDArray[np.float64]:
        """Get returns as numpy array."""
    def trades(self) -> list[Trade]:
        """Get list of trades."""
    def orders(self) -> list[Order]:
        """Every order the run placed, in submission order — including the ones
        that never filled. Empty for a run that placed no typed orders.
        """
    @property
    def metrics(self) -> BacktestMetrics: ...

@final
class BacktestMetrics:
    """Python-exposed backtest metrics."""
    def to_dict(self) -> dict[str, _MetricValue]:
        """Convert to dictionary of all metrics."""
    @property
    def total_return_pct(self) -> float: ...
    @property
    def sharpe_ratio(self) -> float: ...
    @property
    def sortino_ratio(self) -> float | None: ...
    @property
    def calmar_ratio(self) -> float | None: ...
    @property
    def omega_ratio(self) -> float | None: ...
    @property
    def max_drawdown_pct(self) -> float: ...
    @property
    def max_drawdown_duration(self) -> int: ...
    @property
    def max_drawdown_duration_secs(self) -> float | None:
        """The same stretch in seconds, when the run supplied timestamps. A bar is
        a day only on daily data, so the count above cannot be rendered as a
        duration on its own.
        """
    @property
    def ulcer_index(self) -> float:
        """Root mean square of the drawdown curve, same percentage points as
        `max_drawdown_pct`. Weights a drawdown by how long it lasted, which
        `max_drawdown_pct` alone cannot express.
        """
    @property
    def time_under_water_pct(self) -> float:
        """Share of equity samples strictly below the running high-water mark."""
    @property
    def win_rate_pct(self) -> float: ...
    @property
    def profit_factor(self) -> float | None: ...
    @property
    def expectancy(self) -> float: ...
    @property
    def sqn(self) -> float: ...
    @property
    def total_trades(self) -> int: ...
    @property
    def total_closed_trades(self) -> int: ...
    @property
    def total_open_trades(self) -> int: ...
    @property
    def open_trade_pnl(self) -> float: ...
    @property
    def winning_trades(self) -> int: ...
    @property
    def losing_trades(self) -> int: ...
    @property
    def start_value(self) -> float: ...
    @property
    def end_value(self) -> float: ...
    @property
    def total_fees_paid(self) -> float: ...
    @property
    def best_trade_pct(self) -> float: ...
    @property
    def worst_trade_pct(self) -> float: ...
    @property
    def avg_trade_return_pct(self) -> float: ...
    @property
    def avg_win_pct(self) -> float | None:
        """None when no trade won -- an average over an empty set is undefined."""
    @property
    def avg_loss_pct(self) -> float | None:
        """None when no trade lost."""
    @property
    def avg_winning_duration(self) -> float | None:
        """None when no trade won."""
    @property
    def avg_losing_duration(self) -> float | None:
        """None when no trade lost."""
    @property
    def max_consecutive_wins(self) -> int: ...
    @property
    def max_consecutive_losses(self) -> int: ...
    @property
    def avg_holding_period(self) -> float: ...
    @property
    def avg_holding_period_secs(self) -> float | None:
        """The same average in seconds, when the run supplied timestamps."""
    @property
    def exposure_pct(self) -> float: ...
    @property
    def payoff_ratio(self) -> float | None: ...
    @property
    def recovery_factor(self) -> float | None: ...
    @property
    def total_turnover(self) -> float:
        """Total traded notional, both sides counted; see
        `metrics::trade_stats::total_turnover`.
        """
    @property
    def return_skew(self) -> float | None: ...
    @property
    def return_kurtosis(self) -> float | None: ...
    @property
    def tail_ratio(self) -> float | None: ...
    @property
    def cost_to_gross_profit_pct(self) -> float | None: ...
    @property
    def breakeven_cost_multiple(self) -> float | None: ...
    @property
    def return_consistency_pct(self) -> float | None: ...
    @property
    def avg_drawdown_pct(self) -> float | None: ...
    @property
    def mae_mfe_coverage_pct(self) -> float | None: ...
    @property
    def avg_mae_pnl(self) -> float | None: ...
    @property
    def mfe_capture_ratio(self) -> float | None: ...

@final
class Trade:
    """Python-exposed trade."""
    @property
    def id(self) -> int: ...
    @property
    def symbol(self) -> str: ...
    @property
    def entry_idx(self) -> int: ...
    @property
    def exit_idx(self) -> int: ...
    @property
    def entry_price(self) -> float: ...
    @property
    def exit_price(self) -> float: ...
    @property
    def size(self) -> float: ...
    @property
    def direction(self) -> int: ...
    @property
    def pnl(self) -> float: ...
    @property
    def return_pct(self) -> float: ...
    @property
    def entry_time(self) -> int: ...
    @property
    def exit_time(self) -> int: ...
    @property
    def fees(self) -> float:
        """Total costs over the round trip, equal to `entry_fees + exit_fees`."""
    @property
    def entry_fees(self) -> float:
        """Costs charged when the position was opened."""
    @property
    def exit_fees(self) -> float:
        """Costs charged when it was closed.

        Zero when the exit was not a trade-out -- an option left to expire is
        never sold, so it owes no exit-side brokerage or transaction tax.
        """
    @property
    def fee_breakdown(self) -> dict[str, float] | None: ...
    @property
    def exit_reason(self) -> str: ...
    @property
    def mae_price(self) -> float | None: ...
    @property
    def mfe_price(self) -> float | None:
        """Best price reached in the position's favour while it was open."""
    @property
    def mae_pnl(self) -> float | None: ...
    @property
    def mfe_pnl(self) -> float | None:
        """Maximum Favourable Excursion in money: the unrealised profit at the
        best point of the trade, before costs. Never negative.
        """

@final
class Order:
    """Python-exposed order record."""
    @property
    def id(self) -> int: ...
    @property
    def client_id(self) -> str: ...
    @property
    def symbol(self) -> str: ...
    @property
    def side(self) -> str:
        """"buy" | "sell"."""
    @property
    def kind(self) -> str:
        """"market", "limit", "stop_market", ... — the shape, not its prices."""
    @property
    def tif(self) -> str:
        """"gtc", "day", "ioc", ..."""
    @property
    def status(self) -> str:
        """Final state: "filled", "canceled", "expired", "rejected", ..."""
    @property
    def submitted_idx(self) -> int: ...
    @property
    def submitted_ts(self) -> int: ...
    @property
    def requested_qty(self) -> float | None:
        """Units asked for, or None when the request named a capital fraction
        rather than a number — "not stated", never a zero request.
        """
    @property
    def filled_qty(self) -> float:
        """Units filled, summed across slices. 0.0 for an order that never
        filled, which is measured rather than missing.
        """
    @property
    def avg_fill_price(self) -> float | None:
        """Size-weighted mean fill price, or None if it never filled."""
    @property
    def last_fill_idx(self) -> int | None: ...
    @property
    def fill_slices(self) -> int:
        """How many separate fills it took; more than one is a partial-fill
        sequence.
        """
    @property
    def limit_price(self) -> float | None: ...
    @property
    def trigger_price(self) -> float | None: ...
    @property
    def reject_reason(self) -> str | None:
        """Why the engine refused it, as a stable snake_case identifier
        ("insufficient_margin", "max_positions", ...). None when it was not
        rejected.
        """
    @property
    def parent_id(self) -> int | None: ...
    @property
    def oco_group(self) -> int | None: ...

@final
class PortfolioResult:
    """Result of a shared-capital portfolio backtest."""
    @property
    def result(self) -> BacktestResult: ...
    @property
    def metrics(self) -> BacktestMetrics:
        """Portfolio metrics, computed on the constrained run."""
    @property
    def per_instrument(self) -> list[InstrumentSummary]: ...
    @property
    def rejected_entries(self) -> int:
        """Entries refused by the risk gate, across all instruments."""
    @property
    def halted(self) -> bool:
        """Whether the drawdown kill-switch tripped."""
    @property
    def halted_at(self) -> int | None:
        """Bar index at which the kill-switch tripped."""

@final
class InstrumentSummary:
    """Per-instrument attribution from a portfolio backtest."""
    @property
    def symbol(self) -> str: ...
    @property
    def trades(self) -> int: ...
    @property
    def pnl(self) -> float: ...
    @property
    def rejected_entries(self) -> int:
        """Entries refused because the portfolio was at its limit or halted."""

def run_single_backtest(
    timestamps: NDArray[np.int64],
    open: NDArray[np.float64],
    high: NDArray[np.float64],
    low: NDArray[np.float64],
    close: NDArray[np.float64],
    volume: NDArray[np.float64],
    entries: NDArray[np.bool_],
    exits: NDArray[np.bool_],
    direction: int = 1,
    weight: float = 1.0,
    symbol: str = 'UNKNOWN',
    config: BacktestConfig | None = None,
    position_sizes: NDArray[np.float64] | None = None,
    instrument_config: InstrumentConfig | None = None,
) -> BacktestResult:
    """Run single instrument backtest.

    Note: the array-based runners (precomputed boolean entry/exit signals)
    are the legacy strategy path. For new strategies prefer the class-based
    strategy contract (`tarnwick.Strategy` + `run_strategy_backtest`), which
    shares the same execution core and result types. Array runners remain
    supported and will only be deprecated in a future major release.
    """

def run_basket_backtest(
    instruments: Sequence[_Instrument],
    config: BacktestConfig | None = None,
    sync_mode: str = 'all',
    instrument_configs: dict[str, InstrumentConfig] | None = None,
) -> BacktestResult:
    """Run basket/collective backtest."""

def run_portfolio_backtest(
    instruments: Sequence[_Instrument],
    config: BacktestConfig | None = None,
    allocation: str = 'equal_weight',
    instrument_configs: dict[str, InstrumentConfig] | None = None,
) -> PortfolioResult:
    """Run a shared-capital portfolio backtest.

    Simulates every instrument against one cash pool, with `max_positions` and
    the drawdown kill-switch (set on `config`) gating each entry *before* it
    opens -- so the reported metrics describe the constrained run.

    This is not the same as running one backtest per symbol and summing the
    equity curves: there each symbol gets its own private capital, so N symbols
    deploy N times the account and no cross-symbol limit can be applied.

    `allocation`: "equal_weight" (default) divides the pool across the slots
    that could still open; "full" lets each entry take the whole remaining pool.
    """

def run_options_backtest(
    timestamps: NDArray[np.int64],
    open: NDArray[np.float64],
    high: NDArray[np.float64],
    low: NDArray[np.float64],
    close: NDArray[np.float64],
    volume: NDArray[np.float64],
    option_prices: NDArray[np.float64],
    entries: NDArray[np.bool_],
    exits: NDArray[np.bool_],
    direction: int = 1,
    symbol: str = 'OPTION',
    config: BacktestConfig | None = None,
    option_type: str = 'call',
    strike_selection: str = 'atm',
    size_type: str = 'percent',
    size_value: float = 1.0,
    lot_size: int = 1,
    strike_interval: float = 50.0,
    option_open_prices: NDArray[np.float64] | None = None,
) -> BacktestResult:
    """Run options backtest."""

def run_pairs_backtest(
    leg1_timestamps: NDArray[np.int64],
    leg1_open: NDArray[np.float64],
    leg1_high: NDArray[np.float64],
    leg1_low: NDArray[np.float64],
    leg1_close: NDArray[np.float64],
    leg1_volume: NDArray[np.float64],
    leg2_timestamps: NDArray[np.int64],
    leg2_open: NDArray[np.float64],
    leg2_high: NDArray[np.float64],
    leg2_low: NDArray[np.float64],
    leg2_close: NDArray[np.float64],
    leg2_volume: NDArray[np.float64],
    entries: NDArray[np.bool_],
    exits: NDArray[np.bool_],
    direction: int = 1,
    symbol: str = 'PAIR',
    config: BacktestConfig | None = None,
    hedge_ratio: float = 1.0,
    dynamic_hedge: bool = False,
) -> BacktestResult:
    """Run pairs trading backtest."""

def run_multi_backtest(
    timestamps: NDArray[np.int64],
    open: NDArray[np.float64],
    high: NDArray[np.float64],
    low: NDArray[np.float64],
    close: NDArray[np.float64],
    volume: NDArray[np.float64],
    strategies: Sequence[_Strategy],
    config: BacktestConfig | None = None,
    combine_mode: str = 'any',
) -> BacktestResult:
    """Run multi-strategy backtest."""

def run_spread_backtest(
    timestamps: NDArray[np.int64],
    underlying_close: NDArray[np.float64],
    legs_premiums: Sequence[NDArray[np.float64]] | NDArray[np.float64],
    leg_configs: Sequence[_Leg],
    entries: NDArray[np.bool_],
    exits: NDArray[np.bool_],
    config: BacktestConfig | None = None,
    spread_type: str = 'custom',
    max_loss: float | None = None,
    target_profit: float | None = None,
    leg_expiry_timestamps: Sequence[int] | NDArray[np.int64] | None = None,
    legs_open_premiums: Sequence[NDArray[np.float64]] | NDArray[np.float64] | None = None,
) -> BacktestResult:
    """Run spread backtest (multi-leg options)."""

def run_tick_backtest(
    timestamps: NDArray[np.int64],
    ltp: NDArray[np.float64],
    bid: NDArray[np.float64],
    ask: NDArray[np.float64],
    buy_qty_delta: NDArray[np.float64],
    sell_qty_delta: NDArray[np.float64],
    oi: NDArray[np.float64],
    entries: NDArray[np.bool_],
    exits: NDArray[np.bool_],
    symbol: str = 'TICK',
    initial_capital: float = 100000.0,
    fees: float = 0.001,
    slippage: float = 0.0,
    stop_loss_pct: float = 5.0,
    take_profit_pct: float = 10.0,
    max_hold_seconds: int = 1800,
    entry_cooldown_ticks: int = 10,
    max_trades: int = ...,
    lot_size: int = 1,
    quantity: int = 1,
    fee_segment: str | None = None,
) -> BacktestResult:
    """Run tick-level backtest on a single instrument.

    All arrays must be the same length N (one element per tick).
    `buy_qty_delta` and `sell_qty_delta` must already be per-tick deltas —
    pass the difference from the previous tick, not the feed's cumulative totals.
    `entries` / `exits` are caller-computed boolean signal arrays.

    Returns a `PyBacktestResult` with the same fields as `run_single_backtest`.
    """

@final
class InstrumentSpec:
    """Python-exposed instrument market definition."""
    @staticmethod
    def index(symbol: str, price_increment: float = 0.0) -> InstrumentSpec:
        """A non-tradable reference index."""
    @staticmethod
    def equity(
        symbol: str,
        price_increment: float = 0.0,
        lot_size: float = 1.0,
        size_increment: float = 0.0,
        margin_init: float = 0.0,
        margin_maint: float = 0.0,
        maker_fee: float = 0.0,
        taker_fee: float = 0.0,
    ) -> InstrumentSpec:
        """A cash equity / spot instrument."""
    @staticmethod
    def currency_pair(
        symbol: str,
        price_increment: float = 0.0,
        size_increment: float = 0.0,
        lot_size: float = 1.0,
        margin_init: float = 0.0,
        margin_maint: float = 0.0,
        maker_fee: float = 0.0,
        taker_fee: float = 0.0,
    ) -> InstrumentSpec:
        """A spot currency pair."""
    @staticmethod
    def perpetual(
        symbol: str,
        lot_size: float = 1.0,
        multiplier: float = 1.0,
        price_increment: float = 0.0,
        size_increment: float = 0.0,
        underlying: str | None = None,
        margin_init: float = 0.0,
        margin_maint: float = 0.0,
        maker_fee: float = 0.0,
        taker_fee: float = 0.0,
    ) -> InstrumentSpec:
        """A perpetual contract (dated future without expiry)."""
    @staticmethod
    def futures_contract(
        symbol: str,
        expiration_ns: int,
        lot_size: float,
        multiplier: float = 1.0,
        price_increment: float = 0.0,
        underlying: str | None = None,
        activation_ns: int | None = None,
        margin_init: float = 0.0,
        margin_maint: float = 0.0,
        maker_fee: float = 0.0,
        taker_fee: float = 0.0,
    ) -> InstrumentSpec:
        """A dated futures contract."""
    @staticmethod
    def option(
        symbol: str,
        strike: float,
        right: str,
        expiration_ns: int,
        lot_size: float,
        multiplier: float = 1.0,
        price_increment: float = 0.0,
        underlying: str | None = None,
        binary: bool = False,
        activation_ns: int | None = None,
        margin_init: float = 0.0,
        margin_maint: float = 0.0,
        maker_fee: float = 0.0,
        taker_fee: float = 0.0,
        span_pct: float = 0.0,
        exposure_pct: float = 0.0,
    ) -> InstrumentSpec:
        """A vanilla or binary option contract.

        `span_pct` and `exposure_pct` model the deposit an exchange blocks against a
        sold option, each as a fraction of the underlying notional at the strike.
        Both default to 0.0, which leaves a short option funded at its premium as in
        earlier releases. Bought options are unaffected: a buyer can lose only the
        premium.
        """
    @property
    def symbol(self) -> str: ...
    @property
    def kind(self) -> str:
        """Instrument family: "cash", "currency_pair", "contract", "option", "index"."""
    @property
    def settlement_fee(self) -> float:
        """Fee fraction charged on settlement at expiry."""
    @settlement_fee.setter
    def settlement_fee(self, value: float) -> None: ...
    @property
    def expiration_ns(self) -> int | None: ...
    @expiration_ns.setter
    def expiration_ns(self, value: int | None) -> None: ...
    @property
    def price_increment(self) -> float: ...
    @property
    def size_increment(self) -> float: ...
    @property
    def lot_size(self) -> float: ...
    @property
    def multiplier(self) -> float: ...
    @property
    def margin_init(self) -> float: ...
    @property
    def margin_maint(self) -> float: ...
    @property
    def maker_fee(self) -> float: ...
    @property
    def taker_fee(self) -> float: ...
    @property
    def span_pct(self) -> float:
        """SPAN-style deposit fraction for a sold option (0.0 = not modelled)."""
    @property
    def exposure_pct(self) -> float:
        """Exposure margin fraction for a sold option (0.0 = not modelled)."""
    @property
    def activation_ns(self) -> int | None: ...
    @property
    def strike(self) -> float | None:
        """Option strike, or None for non-options."""
    @property
    def right(self) -> str | None:
        """"call"/"put" for options, None otherwise."""
    @property
    def underlying(self) -> str | None:
        """Underlying symbol for derivatives, None otherwise."""
    @property
    def tradable(self) -> bool:
        """Whether orders may be placed on this instrument."""

@final
class Indicator:
    """Streaming indicator with batch-identical values."""
    @staticmethod
    def sma(period: int) -> Indicator: ...
    @staticmethod
    def ema(period: int) -> Indicator: ...
    @staticmethod
    def wilder_ma(period: int) -> Indicator:
        """Wilder-smoothed moving average (alpha = 1/period)."""
    @staticmethod
    def wma(period: int) -> Indicator: ...
    @staticmethod
    def roc(period: int) -> Indicator:
        """Rate of change over `period` bars, in percent."""
    @staticmethod
    def stddev(period: int) -> Indicator:
        """Rolling population standard deviation."""
    @staticmethod
    def rsi(period: int) -> Indicator: ...
    @staticmethod
    def atr(period: int) -> Indicator: ...
    @staticmethod
    def donchian(period: int) -> Indicator:
        """Highest-high / lowest-low channel; value is `(upper, lower)`."""
    @staticmethod
    def bollinger(period: int, k: float = 2.0) -> Indicator:
        """Bollinger bands; value is `(middle, upper, lower)`."""
    @staticmethod
    def macd(fast: int = 12, slow: int = 26, signal: int = 9) -> Indicator:
        """MACD; value is `(macd, signal, histogram)`."""
    def update_bar(
        self,
        _open: float,
        high: float,
        low: float,
        close: float,
    ) -> float | tuple[float, float] | tuple[float, float, float] | None:
        """Feed one bar. Price-series cores consume the close; bar cores (atr,
        donchian) consume high/low/close. Returns the new value, if warm.
        """
    def reset(self) -> None:
        """Forget all state."""
    @property
    def value(self) -> float | tuple[float, float] | tuple[float, float, float] | None:
        """Latest value (`None` during warmup)."""
    @property
    def initialized(self) -> bool:
        """Whether the warmup period has completed."""
    @property
    def kind(self) -> str: ...

@final
class BarAggregator:
    """Streaming bar aggregator.

    Push source records (finer bars or trades) in ascending time order; a
    completed bar is returned as `(timestamp, open, high, low, close,
    volume)` when its boundary is crossed. Time bars are stamped with their
    window-end timestamp, so a bar labeled `t` contains only data before `t`.
    """
    def __new__(cls, step: int, unit: str, tz_offset_ns: int = 0, brick_size: float = 0.0) -> BarAggregator: ...
    def push_bar(
        self,
        timestamp: int,
        open: float,
        high: float,
        low: float,
        close: float,
        volume: float,
    ) -> tuple[int, float, float, float, float, float] | None:
        """Push one bar; returns the completed coarser bar, if any."""
    def push_trade(
        self,
        timestamp: int,
        price: float,
        size: float,
        signed_size: float = 0.0,
    ) -> tuple[int, float, float, float, float, float] | None:
        """Push one trade; returns the completed bar, if any.

        `signed_size` is buy-initiated minus sell-initiated volume, which the
        signed-flow units consume. `0.0` means unknown, and those units then
        classify direction by the tick rule.
        """
    def next_pending(self) -> tuple[int, float, float, float, float, float] | None:
        """A bar completed alongside the last push but held back.

        One large move completes several Renko bricks at once, and `push`
        returns only the first. Drain this after every push, or those bars
        are lost.
        """
    def flush(self) -> tuple[int, float, float, float, float, float] | None:
        """Emit any in-progress bar at end of data."""
    @property
    def step(self) -> int: ...
    @property
    def unit(self) -> str: ...

def aggregate_bars(
    timestamps: NDArray[np.int64],
    open: NDArray[np.float64],
    high: NDArray[np.float64],
    low: NDArray[np.float64],
    close: NDArray[np.float64],
    volume: NDArray[np.float64],
    step: int,
    unit: str,
    tz_offset_ns: int = 0,
    brick_size: float = 0.0,
) -> tuple[NDArray[np.int64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """Aggregate bars into coarser bars.

    Includes the final in-progress bar (flushed at end of data). Supported
    units: time (`"ms"`/`"s"`/`"m"`/`"h"`/`"d"`/`"w"`), `"tick"`,
    `"volume"`, `"value"`.
    """

def bars_from_ticks(
    timestamps: NDArray[np.int64],
    ltp: NDArray[np.float64],
    buy_qty_delta: NDArray[np.float64],
    sell_qty_delta: NDArray[np.float64],
    step: int,
    unit: str,
    tz_offset_ns: int = 0,
    brick_size: float = 0.0,
) -> tuple[NDArray[np.int64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """Build bars from raw tick arrays (`ltp` + buy/sell quantity deltas).

    Ticks with a zero last-traded price are skipped, matching the tick
    backtester's treatment of missing data.
    """

@final
class KernelSession:
    """Per-bar simulation session for one instrument.

    Drive it by calling [`PyKernelSession::step`] once per bar in ascending
    order, then [`PyKernelSession::finish`] to obtain the standard backtest
    result. Scalars cross the boundary per bar, so a Python driver loop pays
    one FFI call per bar with no array allocation.
    """
    def __new__(
        cls,
        symbol: str = 'ASSET',
        direction: int = 1,
        config: BacktestConfig | None = None,
        instrument_config: InstrumentConfig | None = None,
        instrument: InstrumentSpec | None = None,
        oms_type: str = 'netting',
        account_type: str = 'cash',
        leverage: float = 1.0,
    ) -> KernelSession: ...
    def step(
        self,
        idx: int,
        timestamp: int,
        open: float,
        high: float,
        low: float,
        close: float,
        volume: float,
        entry: bool = False,
        exit: bool = False,
        atr: float = 0.0,
        size_mult: float | None = None,
        stop_price: float | None = None,
        target_price: float | None = None,
    ) -> list[EngineEvent]:
        """Advance the session by one bar.

        `entry`/`exit` carry the strategy's order intents for this bar;
        `stop_price`/`target_price` optionally pin explicit exit levels for an
        entry opened on this bar, overriding the configured stop/target models.
        """
    def finish(self) -> BacktestResult:
        """Force-close any open position and compute final metrics.

        Consumes the session; further calls raise.
        """
    def cash(self) -> float:
        """Current uninvested cash."""
    def equity(self) -> float:
        """Mark-to-market equity after the most recent step."""
    def free_capital(self) -> float:
        """Cash not locked as margin (margin mode); all cash otherwise."""
    def position(self) -> PositionSnapshot | None:
        """Read-only view of the earliest open position, or `None` when flat."""
    def positions(self) -> list[PositionSnapshot]:
        """Read-only views of every open position, in opening order."""
    def is_in_position(self) -> bool:
        """Whether a position is currently open."""
    def set_underlying_price(self, price: float | None = None) -> None:
        """Set the underlying price used to settle options at expiry.

        An option's own bars carry the option's price, so intrinsic value
        needs the underlying from somewhere else. Without it, contracts
        settle at their own close.
        """
    def submit_order(
        self,
        side: str,
        kind: str,
        submitted_idx: int,
        submitted_ts: int,
        client_id: str,
        units: float | None = None,
        size_frac: float | None = None,
        limit_price: float | None = None,
        trigger_price: float | None = None,
        tif: str = 'gtc',
        expire_ns: int | None = None,
        stop_price: float | None = None,
        target_price: float | None = None,
        offset: float | None = None,
        offset_kind: str = 'price',
        limit_offset: float = 0.0,
        post_only: bool = False,
        reduce_only: bool = False,
        parent_id: int | None = None,
    ) -> int:
        """Submit an order.

        `side` is "buy" or "sell"; `kind` is "market", "limit", "stop_market" or
        "stop_limit"; `tif` is "gtc", "day", "gtd" (requires `expire_ns`), "ioc" or
        "fok". Pass exactly one of `units` / `size_frac` to size an opening order;
        omit both to close the full position with a closing-side order. Returns
        the engine order id.
        """
    def modify_order(
        self,
        order_id: int,
        units: float | None = None,
        size_frac: float | None = None,
        limit_price: float | None = None,
        trigger_price: float | None = None,
    ) -> bool:
        """Replace a working order's prices and/or quantity."""
    def cancel_order(self, idx: int, order_id: int) -> bool:
        """Cancel a working order; `false` for unknown/finished ids."""
    def cancel_all_orders(self, idx: int) -> list[int]:
        """Cancel every working order, returning canceled ids."""
    def open_order_ids(self) -> list[int]:
        """Ids of all non-terminal orders, in submission order."""
    def link_oco(self, order_ids: Sequence[int]) -> None:
        """Put working orders in one one-cancels-other group."""
    def set_stop_price(self, price: float | None, position_id: int | None = None) -> None:
        """Overwrite a position's stop price; no-op when flat.

        Without `position_id` targets the earliest open position.
        """
    def set_target_price(self, price: float | None, position_id: int | None = None) -> None:
        """Overwrite a position's target price; no-op when flat."""
    def request_close(self, position_id: int) -> None:
        """Request a close of a specific position on the next step."""
    def submit_twap(
        self,
        units: float,
        side: str,
        slices: int,
        interval_ns: int,
        submitted_idx: int,
        submitted_ts: int,
        client_id: str,
        reduce_only: bool = False,
    ) -> int:
        """Register a TWAP schedule; returns its id."""
    def cancel_twap(self, algo_id: int, idx: int) -> bool:
        """Stop a schedule and cancel the slices it has working."""

@final
class PortfolioSession:
    """Multi-instrument session over deterministically merged bar streams.

    One shared account funds every instrument. With `account_type="margin"`
    they also share one pool of locked initial margin, so leverage applies
    portfolio-wide and a margin call halts all instruments at once.

    Protocol: `add_instrument` + `set_bars` per symbol, `seal()`, then loop
    `current()` / `apply_current(...)` to completion and `finish()`.
    """
    def __new__(
        cls,
        config: BacktestConfig | None = None,
        account_type: str = 'cash',
        leverage: float = 1.0,
    ) -> PortfolioSession: ...
    def __len__(self) -> int: ...
    def add_instrument(
        self,
        symbol: str,
        direction: int = 1,
        instrument_config: InstrumentConfig | None = None,
        instrument: InstrumentSpec | None = None,
        oms_type: str = 'netting',
    ) -> int:
        """Register an instrument; returns its index for routing."""
    def set_bars(
        self,
        instrument: int,
        timestamps: NDArray[np.int64],
        open: NDArray[np.float64],
        high: NDArray[np.float64],
        low: NDArray[np.float64],
        close: NDArray[np.float64],
        volume: NDArray[np.float64],
    ) -> None:
        """Attach an instrument's bar arrays (ascending timestamps)."""
    def set_ticks(
        self,
        instrument: int,
        timestamps: NDArray[np.int64],
        ltp: NDArray[np.float64],
        bid: NDArray[np.float64] | None = None,
        ask: NDArray[np.float64] | None = None,
        buy_qty_delta: NDArray[np.float64] | None = None,
        sell_qty_delta: NDArray[np.float64] | None = None,
        ltq: NDArray[np.float64] | None = None,
        bid_qty: NDArray[np.float64] | None = None,
        ask_qty: NDArray[np.float64] | None = None,
        oi: NDArray[np.float64] | None = None,
    ) -> None:
        """Attach an instrument's tick arrays (ascending timestamps).

        A row with `ltp > 0` yields a trade print and a row with `bid > 0` and
        `ask > 0` a quote; the trade precedes the quote of the same row. Columns
        after `ltp` may be omitted or None (zeros).
        """
    def set_depth(
        self,
        instrument: int,
        timestamps: NDArray[np.int64],
        bid_prices: NDArray[np.float64],
        bid_sizes: NDArray[np.float64],
        ask_prices: NDArray[np.float64],
        ask_sizes: NDArray[np.float64],
    ) -> None:
        """Attach an instrument's depth snapshots.

        One row per timestamp, one column per level: bids descending and asks
        ascending, best level first. Levels beyond the book's capacity (five a
        side) are truncated; levels without a positive price are skipped.
        """
    def seal(self) -> None:
        """Merge all streams into the deterministic schedule."""
    def push_bar(
        self,
        instrument: int,
        timestamp: int,
        open: float,
        high: float,
        low: float,
        close: float,
        volume: float,
    ) -> None:
        """Append one live bar to the schedule tail (seals first, idempotent)."""
    def push_tick(
        self,
        instrument: int,
        timestamp: int,
        ltp: float,
        bid: float = 0.0,
        ask: float = 0.0,
        buy_qty_delta: float = 0.0,
        sell_qty_delta: float = 0.0,
        ltq: float = 0.0,
        bid_qty: float = 0.0,
        ask_qty: float = 0.0,
        oi: float = 0.0,
    ) -> int:
        """Append one live feed row to the schedule tail.

        Seals first, so batch data attached beforehand merges ahead of
        everything pushed. A row with `ltp > 0` yields a trade print and a row
        with `bid > 0` and `ask > 0` a quote; the trade precedes the quote.
        Returns how many events were appended (0, 1 or 2).
        """
    def push_depth(
        self,
        instrument: int,
        timestamp: int,
        bids: Sequence[tuple[float, float]],
        asks: Sequence[tuple[float, float]],
    ) -> None:
        """Append one live depth snapshot to the schedule tail."""
    def remaining(self) -> int:
        """Events pushed or merged but not yet applied."""
    def current(self) -> tuple[int, int, int, float, float, float, float, float] | None:
        """The pending bar as
        `(instrument, local_idx, ts, open, high, low, close, volume)`.

        Serves bar sessions: None on a non-bar event (see `current_event`,
        which names the payload kind) and once the schedule is exhausted.
        """
    def current_event(self) -> tuple[str, int, int, int, float, float, float, float, float] | None:
        """The pending event, tagged by kind:
        `(kind, instrument, local_idx, ts, a, b, c, d, e)` with

        - `"bar"`: open, high, low, close, volume
        - `"trade"`: price, size, oi, 0.0, 0.0
        - `"quote"`: bid, ask, bid_size, ask_size, 0.0 (a size is `nan` when
          the feed carried none)
        - `"book"`: best bid, best ask, best bid size, best ask size, 0.0

        None once the schedule is exhausted.
        """
    def current_depth(self) -> tuple[list[tuple[float, float]], list[tuple[float, float]]] | None:
        """The pending book snapshot as `(bids, asks)`, each a list of
        `(price, size)` levels, best first; None when the pending event is
        not a book snapshot.
        """
    def apply_current(
        self,
        entry: bool = False,
        exit: bool = False,
        atr: float = 0.0,
        size_mult: float | None = None,
        stop_price: float | None = None,
        target_price: float | None = None,
    ) -> list[EngineEvent]:
        """Step the pending event through its instrument's kernel and advance."""
    def submit_order(
        self,
        instrument: int,
        side: str,
        kind: str,
        submitted_idx: int,
        submitted_ts: int,
        client_id: str,
        units: float | None = None,
        size_frac: float | None = None,
        limit_price: float | None = None,
        trigger_price: float | None = None,
        tif: str = 'gtc',
        expire_ns: int | None = None,
        stop_price: float | None = None,
        target_price: float | None = None,
        offset: float | None = None,
        offset_kind: str = 'price',
        limit_offset: float = 0.0,
        post_only: bool = False,
        reduce_only: bool = False,
        parent_id: int | None = None,
    ) -> int:
        """Submit a typed order routed to one instrument's kernel."""
    def cancel_order(self, instrument: int, idx: int, order_id: int) -> bool: ...
    def cancel_all_orders(self, instrument: int, idx: int) -> list[int]: ...
    def modify_order(
        self,
        instrument: int,
        order_id: int,
        units: float | None = None,
        size_frac: float | None = None,
        limit_price: float | None = None,
        trigger_price: float | None = None,
    ) -> bool:
        """Replace a working order's prices and/or quantity on one instrument."""
    def link_oco(self, instrument: int, order_ids: Sequence[int]) -> None: ...
    def working_orders(self, instrument: int) -> list[tuple[int, str, str, str, str, float, float]]:
        """Working orders of one instrument as
        `(order_id, client_id, side, kind, status, filled_qty, units)` —
        `units` is `nan` for a capital-fraction or close-all order. Status is
        `accepted`, `triggered` or `partially_filled`.
        """
    def set_underlying_price(self, instrument: int, price: float | None = None) -> None:
        """Set the underlying price one instrument settles its options against."""
    def adopt_position(self, instrument: int, timestamp_ns: int, price: float, size: float) -> int:
        """Adopt a pre-existing position (broker-truth seeding): the account
        already holds `size` units at `price` average cost. There is no order,
        fill, fee or trade record.

        Call it before the first equity sample, so that a signal translation
        that diffs positions never reads the position as a fresh entry. Only
        cash or fully funded margin accounts (leverage 1.0) and long positions
        are accepted: a broker's posted margin is not derivable from quantity
        and price. Raises ValueError once any event has been applied, since
        adopting mid-run understates the maximum drawdown; quote- and
        depth-only events sample no equity and leave adoption allowed.
        """
    def request_close(self, instrument: int, position_id: int) -> None: ...
    def position(self, instrument: int) -> PositionSnapshot | None:
        """Earliest open position of one instrument, or None."""
    def positions(self, instrument: int) -> list[PositionSnapshot]:
        """Open positions of one instrument, in opening order."""
    def equity(self) -> float:
        """Portfolio equity: pool plus every instrument's last-known mark."""
    def cash(self) -> float:
        """Shared cash balance. In margin mode this includes locked initial
        margin; see `free_capital()` for what can fund a new position.
        """
    def free_capital(self) -> float:
        """Capital available to open new positions across all instruments.

        Equals `cash()` in cash mode; net of locked initial margin otherwise.
        """
    def is_halted(self) -> bool:
        """Whether a margin call or drawdown kill-switch has latched."""
    def finish(self) -> PortfolioResult:
        """Force-close all instruments and compute portfolio metrics."""

@final
class EngineEvent:
    """One observable outcome of a session step.

    `kind` is `"entered"`, `"exited"`, `"entry_rejected"`, or one of the
    order-lifecycle kinds (`"order_accepted"`, `"order_triggered"`,
    `"order_filled"`, `"order_canceled"`, `"order_expired"`,
    `"order_rejected"`); the optional fields are populated according to the
    kind.
    """
    @property
    def kind(self) -> str: ...
    @property
    def idx(self) -> int: ...
    @property
    def price(self) -> float | None:
        """Fill price, for `entered`/`order_filled` events."""
    @property
    def size(self) -> float | None:
        """Position size, for `entered`/`order_filled` events."""
    @property
    def direction(self) -> int | None:
        """Trade direction (1 long, -1 short), for `entered` events."""
    @property
    def trade(self) -> Trade | None:
        """Completed trade, for `exited` events."""
    @property
    def reject_reason(self) -> str | None:
        """Refusal reason, for `entry_rejected`/`order_rejected` events."""
    @property
    def order_id(self) -> int | None:
        """Engine order id, for `order_*` events."""
    @property
    def client_order_id(self) -> str | None:
        """Caller-supplied order identifier, for `order_*` events."""

@final
class PositionSnapshot:
    """Read-only view of the session's open position."""
    @property
    def position_id(self) -> int:
        """Ledger position id, unique within a session."""
    @property
    def entry_idx(self) -> int: ...
    @property
    def entry_price(self) -> float: ...
    @property
    def size(self) -> float: ...
    @property
    def direction(self) -> int:
        """1 for long, -1 for short."""
    @property
    def stop_price(self) -> float | None: ...
    @property
    def target_price(self) -> float | None: ...

def resolve_atr_period(
    config: BacktestConfig | None = None,
    instrument_config: InstrumentConfig | None = None,
) -> int | None:
    """Resolve the ATR period a backtest would use for stop/target computation.

    Mirrors the batch engine's resolution: per-instrument stop/target override
    the global config; the stop's period wins over the target's; `None` when
    neither is ATR-based. The Python strategy runner uses this to precompute
    the same ATR series the array path would.
    """

@final
class BatchSpreadItem:
    """A single spread backtest item for batch execution."""
    def __new__(
        cls,
        strategy_id: str,
        legs_premiums: Sequence[NDArray[np.float64]] | NDArray[np.float64],
        leg_configs: Sequence[_Leg],
        entries: NDArray[np.bool_],
        exits: NDArray[np.bool_],
        spread_type: str = 'custom',
        max_loss: float | None = None,
        target_profit: float | None = None,
        legs_open_premiums: Sequence[NDArray[np.float64]] | NDArray[np.float64] | None = None,
    ) -> BatchSpreadItem: ...
    @property
    def strategy_id(self) -> str: ...
    @strategy_id.setter
    def strategy_id(self, value: str) -> None: ...
    @property
    def spread_type(self) -> str: ...
    @spread_type.setter
    def spread_type(self, value: str) -> None: ...
    @property
    def max_loss(self) -> float | None: ...
    @max_loss.setter
    def max_loss(self, value: float | None) -> None: ...
    @property
    def target_profit(self) -> float | None: ...
    @target_profit.setter
    def target_profit(self, value: float | None) -> None: ...

def batch_spread_backtest(
    timestamps: NDArray[np.int64],
    underlying_close: NDArray[np.float64],
    items: Sequence[BatchSpreadItem],
    config: BacktestConfig | None = None,
) -> list[tuple[str, BacktestResult]]:
    """Run several spread backtests in parallel on the worker pool.

    The shared data (timestamps, underlying_close) is converted once, and each
    item is backtested on a pool thread with the interpreter lock released.

    Returns a list of `(strategy_id, BacktestResult)` tuples.
    """

@final
class BatchSingleItem:
    """One signal set for [`batch_single_backtest`].

    Eagerly copies its arrays under the GIL at construction, so the item holds
    no GIL-bound types and the batch loop can release the GIL (same pattern as
    [`PyBatchSpreadItem`]).
    """
    def __new__(
        cls,
        item_id: str,
        entries: NDArray[np.bool_],
        exits: NDArray[np.bool_],
        direction: int = 1,
        weight: float = 1.0,
        symbol: str = 'UNKNOWN',
        config: BacktestConfig | None = None,
        position_sizes: NDArray[np.float64] | None = None,
        instrument_config: InstrumentConfig | None = None,
    ) -> BatchSingleItem: ...
    @property
    def item_id(self) -> str:
        """Caller's label for this run; returned alongside its result."""
    @item_id.setter
    def item_id(self, value: str) -> None: ...
    @property
    def direction(self) -> int: ...
    @direction.setter
    def direction(self, value: int) -> None: ...
    @property
    def weight(self) -> float: ...
    @weight.setter
    def weight(self, value: float) -> None: ...
    @property
    def symbol(self) -> str: ...
    @symbol.setter
    def symbol(self, value: str) -> None: ...

def batch_single_backtest(
    timestamps: NDArray[np.int64],
    open: NDArray[np.float64],
    high: NDArray[np.float64],
    low: NDArray[np.float64],
    close: NDArray[np.float64],
    volume: NDArray[np.float64],
    items: Sequence[BatchSingleItem],
    config: BacktestConfig | None = None,
) -> list[tuple[str, BacktestResult]]:
    """Run many single-instrument backtests over one price series, in parallel.

    This is the parameter-sweep shape: the OHLCV arrays are converted once and
    shared by reference by the pool's worker threads (read in place, so they
    must not be changed by another thread while the call runs), while each item
    carries only its own signals and optional configuration overrides. Calling
    `run_single_backtest` in a Python loop instead converts the six price arrays
    again on every call and runs on one core.

    Results come back in input order and are bit-identical to running the same
    items one after the other, since each item gets its own engine and shares no
    changeable state. Returns a list of `(item_id, BacktestResult)` tuples.
    """

def simulate_portfolio_mc(
    returns: Sequence[NDArray[np.float64]] | NDArray[np.float64],
    weights: NDArray[np.float64],
    correlation_matrix: Sequence[NDArray[np.float64]] | NDArray[np.float64],
    initial_value: float,
    n_simulations: int = 10000,
    horizon_days: int = 252,
    seed: int = 42,
) -> _MonteCarloResult:
    """Run a Monte Carlo forward simulation for a portfolio using geometric Brownian motion with
    Cholesky-decomposed correlated random draws, in parallel on the worker pool.

    Args:
        returns: List of per-strategy return arrays (N strategies).
        weights: Portfolio weight vector (length N, sums to 1).
        correlation_matrix: N x N correlation matrix, given row-major as a list of rows.
        initial_value: Starting portfolio value.
        n_simulations: Number of simulation paths (default 10000).
        horizon_days: Forward horizon in trading days (default 252).
        seed: Random seed for reproducibility (default 42).
    """

@final
class RiskModel:
    """Shrunk covariance matrix plus the context needed to use it safely.

    Carries `periods_per_year` and `asset_ids` so annualization and asset
    ordering travel with the matrix; consumers validate against them instead
    of trusting the caller.
    """
    def cov(self) -> NDArray[np.float64]:
        """Covariance of per-period returns as an `n_assets x n_assets` array."""
    @property
    def n_obs(self) -> int: ...
    @property
    def n_assets(self) -> int: ...
    @property
    def asset_ids(self) -> list[str]: ...
    @property
    def periods_per_year(self) -> float: ...
    @property
    def shrinkage_intensity(self) -> float: ...

@final
class OptimizerConfig:
    """Constraint and objective configuration for the long-only optimizer."""
    def __new__(
        cls,
        risk_aversion: float,
        turnover_penalty: float,
        position_cap: float,
        sector_ids: Sequence[int],
        sector_caps: Sequence[float],
        no_trade_band: float = 0.0,
        min_trade_value: float = 0.0,
        portfolio_value: float = 0.0,
        cash_max: float = 0.0,
        max_iter: int = 200,
        tolerance: float = 1e-08,
        short_cap: float = 0.0,
        gross_max: float = 1.0,
        net_min: float = 0.0,
        net_max: float = 1.0,
    ) -> OptimizerConfig: ...
    @property
    def risk_aversion(self) -> float: ...
    @risk_aversion.setter
    def risk_aversion(self, value: float) -> None: ...
    @property
    def turnover_penalty(self) -> float: ...
    @turnover_penalty.setter
    def turnover_penalty(self, value: float) -> None: ...
    @property
    def position_cap(self) -> float: ...
    @position_cap.setter
    def position_cap(self, value: float) -> None: ...
    @property
    def sector_ids(self) -> list[int]: ...
    @sector_ids.setter
    def sector_ids(self, value: Sequence[int]) -> None: ...
    @property
    def sector_caps(self) -> list[float]: ...
    @sector_caps.setter
    def sector_caps(self, value: Sequence[float]) -> None: ...
    @property
    def no_trade_band(self) -> float: ...
    @no_trade_band.setter
    def no_trade_band(self, value: float) -> None: ...
    @property
    def min_trade_value(self) -> float: ...
    @min_trade_value.setter
    def min_trade_value(self, value: float) -> None: ...
    @property
    def portfolio_value(self) -> float: ...
    @portfolio_value.setter
    def portfolio_value(self, value: float) -> None: ...
    @property
    def cash_max(self) -> float: ...
    @cash_max.setter
    def cash_max(self, value: float) -> None: ...
    @property
    def max_iter(self) -> int: ...
    @max_iter.setter
    def max_iter(self, value: int) -> None: ...
    @property
    def tolerance(self) -> float: ...
    @tolerance.setter
    def tolerance(self, value: float) -> None: ...
    @property
    def short_cap(self) -> float: ...
    @short_cap.setter
    def short_cap(self, value: float) -> None: ...
    @property
    def gross_max(self) -> float: ...
    @gross_max.setter
    def gross_max(self, value: float) -> None: ...
    @property
    def net_min(self) -> float: ...
    @net_min.setter
    def net_min(self, value: float) -> None: ...
    @property
    def net_max(self) -> float: ...
    @net_max.setter
    def net_max(self, value: float) -> None: ...

@final
class OptimizationResult:
    """Result of one optimization."""
    def weights(self) -> NDArray[np.float64]: ...
    def trades(self) -> NDArray[np.float64]: ...
    @property
    def snapped(self) -> list[bool]: ...
    @property
    def cash(self) -> float: ...
    @property
    def gross_exposure(self) -> float: ...
    @property
    def net_exposure(self) -> float: ...
    @property
    def turnover(self) -> float: ...
    @property
    def objective(self) -> float: ...
    @property
    def vol_annualized(self) -> float: ...
    @property
    def solver_status(self) -> str: ...
    @property
    def iterations(self) -> int: ...

@final
class RiskContributions:
    """Euler decomposition of portfolio volatility."""
    def marginal(self) -> NDArray[np.float64]: ...
    def contribution(self) -> NDArray[np.float64]: ...
    def pct_contribution(self) -> NDArray[np.float64]: ...
    @property
    def total_vol_annualized(self) -> float: ...

@final
class OptimizeItem:
    """One user's book for `batch_optimize_portfolios`.

    Its arrays are copied eagerly at construction, while the caller holds the
    interpreter lock, so that the batch can run its loop with the lock released, as
    `BatchSpreadItem` does.
    """
    def __new__(
        cls,
        item_id: str,
        alpha: NDArray[np.float64],
        w_current: NDArray[np.float64],
        portfolio_value: float | None = None,
    ) -> OptimizeItem: ...

@final
class RebalanceSimResult:
    """Result of a rebalance-policy simulation."""
    def equity_curve(self) -> NDArray[np.float64]: ...
    def turnover(self) -> NDArray[np.float64]: ...
    def cost_regulatory(self) -> NDArray[np.float64]: ...
    def cost_brokerage(self) -> NDArray[np.float64]: ...
    def cost_dp(self) -> NDArray[np.float64]: ...
    @property
    def n_rebalances(self) -> int: ...
    @property
    def n_trades(self) -> int: ...
    @property
    def total_cost_drag_annualized(self) -> float: ...

@final
class RankIC:
    """Measured rank IC of a factor against forward returns."""
    def daily_ic(self) -> NDArray[np.float64]: ...
    @property
    def mean_ic(self) -> float: ...
    @property
    def stdev_ic(self) -> float: ...
    @property
    def t_stat(self) -> float: ...
    @property
    def t_stat_deflated(self) -> float:
        """Overlap-corrected t-stat. Decide on THIS, not `t_stat`."""
    @property
    def n_dates_scored(self) -> int: ...
    @property
    def n_independent(self) -> float:
        """Roughly how many non-overlapping forward windows back the measurement."""
    @property
    def overlap_days(self) -> int: ...
    @property
    def mean_names(self) -> float: ...

def estimate_covariance(
    returns: NDArray[np.float64],
    asset_ids: Sequence[str],
    periods_per_year: float,
) -> RiskModel:
    """Estimate a Ledoit-Wolf constant-correlation shrunk covariance.
    `returns` is `n_obs x n_assets` per-period simple returns.
    `periods_per_year` is required -- annualization is never inferred.
    """

def optimize_portfolio(
    model: RiskModel,
    alpha: NDArray[np.float64],
    w_current: NDArray[np.float64],
    asset_ids: Sequence[str],
    config: OptimizerConfig,
) -> OptimizationResult:
    """Optimize one long-only book seeded from current holdings.

    `asset_ids` must match the model's ordering exactly -- a reordered
    universe is an error, not a silently wrong result.
    """

def batch_optimize_portfolios(
    model: RiskModel,
    items: Sequence[OptimizeItem],
    config: OptimizerConfig,
) -> list[tuple[str, OptimizationResult]]:
    """Optimize many books against one risk model in parallel on the worker pool.

    Deterministic: the results are identical to a serial loop and keep the order of
    `items`. A per-item error aborts the whole batch with that item named, because
    a batch with one silently missing user is worse than a failed batch.
    """

def compute_risk_contributions(
    model: RiskModel,
    weights: NDArray[np.float64],
    asset_ids: Sequence[str],
) -> RiskContributions:
    """Risk contributions of `weights` under `model`."""

def winsorize_panel(values: NDArray[np.float64], pct: float) -> NDArray[np.float64]:
    """Winsorize each date's cross-section (rows = dates, cols = assets)."""

def zscore_panel(values: NDArray[np.float64], min_names: int) -> NDArray[np.float64]:
    """Z-score each date's cross-section."""

def rank_panel(values: NDArray[np.float64], min_names: int) -> NDArray[np.float64]:
    """Rank each date's cross-section into [0, 1], ties averaged."""

def momentum_panel(prices: NDArray[np.float64], lookback: int, skip: int) -> NDArray[np.float64]:
    """Price momentum with a skip window (12-1 daily: lookback=252, skip=21)."""

def composite_scores(
    factors: Sequence[NDArray[np.float64]] | NDArray[np.float64],
    weights: NDArray[np.float64],
) -> NDArray[np.float64]:
    """Weighted composite of same-shaped factor panels."""

def rank_ic(factor: NDArray[np.float64], prices: NDArray[np.float64], horizon: int, min_names: int) -> RankIC:
    """Rank IC of a factor panel against `horizon`-ahead returns from `prices`.

    Forward returns are derived here rather than supplied, so the shift cannot leak lookahead.
    Dates with fewer than `min_names` paired observations are skipped, never zero-filled.
    """

def simulate_rebalance_policy(
    prices: NDArray[np.float64],
    target_weights: NDArray[np.float64],
    initial_capital: float,
    policy: str,
    policy_param: float,
    segment: str = 'equity_delivery',
    min_trade_value: float = 0.0,
    dp_charge_per_isin: float = ...,
    periods_per_year: float = 252.0,
) -> RebalanceSimResult:
    """Simulate following a target-weight series under a rebalance policy.

    `policy` is "calendar" (with `policy_param` = every N dates, at least 1) or "band"
    (with `policy_param` = one-way drift fraction). Costs use the named segment's per-leg
    schedule plus `dp_charge_per_isin` once per distinct asset with a net sell per
    rebalance date.
    """

def indian_cost_schedule(segment: str) -> dict[str, float]:
    """Export a segment's cost schedule, including the DP sell charge.

    This dictionary is the single numeric source of truth for keeping an outside backend's
    cost module at parity with this module's costs, so that the two never drift apart.
    """

def compute_tick_entry_signals(
    spread_pct: NDArray[np.float64],
    bsi_delta: NDArray[np.float64],
    return_1m: NDArray[np.float64],
    spread_pct_max: float = 5.0,
    bsi_min: float = 0.0,
    return_1m_min_abs: float = 0.0,
    return_direction: int = 1,
    cooldown_ticks: int = 10,
) -> NDArray[np.bool_]:
    """Compute tick momentum entry signals from per-tick feature arrays.

    All input arrays must have the same length N. Returns a bool array of length N
    where True indicates a valid entry tick (all gates passed, not in cooldown).

    Gates (each can be disabled by setting threshold to 0.0):
      - spread_pct[i] <= spread_pct_max
      - bsi_delta[i] >= bsi_min  (0.0 = disabled)
      - |return_1m[i]| >= return_1m_min_abs  (0.0 = disabled; NaN always fails)
      - cooldown_ticks between consecutive entries

    return_direction: +1 for long (needs positive return_1m), -1 for short.
    """

def compute_tick_exit_signals(
    timestamps_ns: NDArray[np.int64],
    eod_exit_time_ns: int = 0,
) -> NDArray[np.bool_]:
    """Compute time-based exit signals (EOD / session-end).

    Sets exit[i] = True for every tick with timestamp >= eod_exit_time_ns.
    Set eod_exit_time_ns = 0 to disable (returns all False).

    timestamps_ns: nanoseconds-since-epoch for each tick (int64 array).
    """

def tick_spread_pct(bid: NDArray[np.float64], ask: NDArray[np.float64]) -> NDArray[np.float64]:
    """Per-tick bid/ask spread as percentage of mid price.
    Returns 0.0 where both bid and ask are zero.
    """

def buy_sell_imbalance_delta(
    buy_qty_cumulative: NDArray[np.float64],
    sell_qty_cumulative: NDArray[np.float64],
) -> NDArray[np.float64]:
    """Per-tick delta BSI from the feed's cumulative session totals.

    buy_qty_cumulative / sell_qty_cumulative must be the raw cumulative running sums
    from the feed (NOT already-converted deltas). Returns [0, 1] per tick; 0.5 = neutral.
    """

def return_window(
    timestamps_ns: NDArray[np.int64],
    ltp: NDArray[np.float64],
    window_seconds: float = 60.0,
) -> NDArray[np.float64]:
    """Per-tick lookback return over a time window.

    timestamps_ns: nanoseconds-since-epoch for each tick.
    Returns NaN for ticks without sufficient history.
    """

def realized_vol_rolling(
    timestamps_ns: NDArray[np.int64],
    ltp: NDArray[np.float64],
    window_seconds: float = 300.0,
) -> NDArray[np.float64]:
    """Rolling realized volatility proxy: stddev of log-returns over a time window (as %).
    Returns NaN for ticks without at least 2 data points in the window.
    """

def oi_position_pct(oi: NDArray[np.float64], oi_day_high: float, oi_day_low: float) -> NDArray[np.float64]:
    """Per-tick OI position within the day's high/low range: [0, 100].
    Returns NaN where oi_day_high <= oi_day_low.
    """

def tick_velocity(timestamps_ns: NDArray[np.int64], window_seconds: float = 60.0) -> NDArray[np.float64]:
    """Rolling tick velocity: ticks per minute over the preceding window_seconds."""

def sma(data: NDArray[np.float64], period: int) -> NDArray[np.float64]:
    """Simple Moving Average."""

def ema(data: NDArray[np.float64], period: int) -> NDArray[np.float64]:
    """Exponential Moving Average."""

def rsi(data: NDArray[np.float64], period: int) -> NDArray[np.float64]:
    """Relative Strength Index."""

def macd(
    data: NDArray[np.float64],
    fast_period: int = 12,
    slow_period: int = 26,
    signal_period: int = 9,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """MACD indicator."""

def stochastic(
    high: NDArray[np.float64],
    low: NDArray[np.float64],
    close: NDArray[np.float64],
    k_period: int = 14,
    d_period: int = 3,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Stochastic oscillator."""

def atr(
    high: NDArray[np.float64],
    low: NDArray[np.float64],
    close: NDArray[np.float64],
    period: int,
) -> NDArray[np.float64]:
    """Average True Range."""

def bollinger_bands(
    data: NDArray[np.float64],
    period: int = 20,
    std_dev: float = 2.0,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """Bollinger Bands."""

def adx(
    high: NDArray[np.float64],
    low: NDArray[np.float64],
    close: NDArray[np.float64],
    period: int,
) -> NDArray[np.float64]:
    """Average Directional Index."""

def vwap(
    high: NDArray[np.float64],
    low: NDArray[np.float64],
    close: NDArray[np.float64],
    volume: NDArray[np.float64],
) -> NDArray[np.float64]:
    """Volume Weighted Average Price."""

def supertrend(
    high: NDArray[np.float64],
    low: NDArray[np.float64],
    close: NDArray[np.float64],
    period: int = 10,
    multiplier: float = 3.0,
) -> tuple[NDArray[np.float64], NDArray[np.int8]]:
    """Supertrend indicator."""

def rolling_min(data: NDArray[np.float64], period: int) -> NDArray[np.float64]:
    """Rolling minimum (Lowest Low Value)."""

def rolling_max(data: NDArray[np.float64], period: int) -> NDArray[np.float64]:
    """Rolling maximum (Highest High Value)."""
