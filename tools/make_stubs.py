"""Writes `_tarnwick.pyi`, the type stub of the built module.

Names, parameters, defaults and docs come from the module itself (`__all__`, the text signatures,
the doc texts); only the types come from the tables below, since a compiled module carries none.
A name the tables do not cover stops the generator with the line to add, and so does a table entry
naming a callable, parameter or attribute the module no longer has.

    make stubs                                                     # rewrite _tarnwick.pyi
    PYTHONPATH=build/dev .venv/bin/python tools/make_stubs.py      # the same
    PYTHONPATH=build/dev .venv/bin/python tools/make_stubs.py --check   # exit 1 when it differs
"""
from __future__ import annotations

import argparse
import inspect
import pathlib
import sys
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "_tarnwick.pyi"
REGENERATE = "make stubs (or: PYTHONPATH=build/dev .venv/bin/python tools/make_stubs.py)"

# ---------------------------------------------------------------------------------------------
# The table of types. Arrays are exact dtypes: the module casts nothing.

F64 = "NDArray[np.float64]"
I64 = "NDArray[np.int64]"
BOOL = "NDArray[np.bool_]"
I8 = "NDArray[np.int8]"
BAR = "tuple[int, float, float, float, float, float]"  # (timestamp, open, high, low, close, volume)
LEVELS = "list[tuple[float, float]]"

# Private aliases and records written at the top of the stub.
PREAMBLE = f'''\
_Instrument: TypeAlias = tuple[{I64}, {F64}, {F64}, {F64}, {F64}, {F64}, {BOOL}, {BOOL}, int, float, str]
"""(timestamps, open, high, low, close, volume, entries, exits, direction, weight, symbol)"""
_Strategy: TypeAlias = tuple[{BOOL}, {BOOL}, int, float, str]
"""(entries, exits, direction, weight, name)"""
_Leg: TypeAlias = tuple[str, float, int, int]
"""(option type, strike, direction, quantity)"""
_MetricValue: TypeAlias = float | int | None

class _MonteCarloResult(TypedDict):
    percentile_paths: list[tuple[float, list[float]]]
    final_values: {F64}
    expected_return: float
    probability_of_loss: float
    var_95: float
    cvar_95: float
'''

# Parameter types by name, wherever the name appears (arrays on the whole-series entry points)...
PARAMS = {
    **dict.fromkeys(["timestamps", "timestamps_ns", "leg1_timestamps", "leg2_timestamps"], I64),
    **dict.fromkeys(["open", "high", "low", "close", "volume", "ltp", "bid", "ask", "buy_qty_delta",
                     "sell_qty_delta", "oi", "ltq", "bid_qty", "ask_qty", "option_prices",
                     "option_open_prices", "underlying_close", "data", "spread_pct", "bsi_delta",
                     "return_1m", "buy_qty_cumulative", "sell_qty_cumulative", "alpha", "w_current",
                     "weights", "position_sizes", "values", "prices", "factor", "target_weights",
                     "bid_prices", "bid_sizes", "ask_prices", "ask_sizes"]
                    + [f"leg{k}_{c}" for k in (1, 2) for c in ("open", "high", "low", "close", "volume")], F64),
    **dict.fromkeys(["entries", "exits"], BOOL),
    # a list of arrays, or one array of one more dimension read as its rows
    **dict.fromkeys(["legs_premiums", "legs_open_premiums", "factors", "correlation_matrix"], f"Sequence[{F64}] | {F64}"),
    "leg_configs": "Sequence[_Leg]",
    "leg_expiry_timestamps": f"Sequence[int] | {I64}",
    "instruments": "Sequence[_Instrument]",
    "strategies": "Sequence[_Strategy]",
    "instrument_configs": "dict[str, InstrumentConfig]",
    **dict.fromkeys(["asset_ids"], "Sequence[str]"),
    **dict.fromkeys(["order_ids", "sector_ids"], "Sequence[int]"),
    "sector_caps": "Sequence[float]",
    "bids": "Sequence[tuple[float, float]]",
    "asks": "Sequence[tuple[float, float]]",
    "config": "BacktestConfig",
    "instrument_config": "InstrumentConfig",
    "instrument": "InstrumentSpec",
    "model": "RiskModel",
    # whole numbers: counts, indices, ids, periods, nanoseconds
    **dict.fromkeys(["direction", "period", "k_period", "d_period", "fast_period", "slow_period",
                     "signal_period", "fast", "slow", "signal", "lot_size", "quantity", "max_trades",
                     "max_hold_seconds", "entry_cooldown_ticks", "cooldown_ticks", "return_direction",
                     "step", "tz_offset_ns", "eod_exit_time_ns", "idx", "timestamp", "timestamp_ns",
                     "submitted_idx", "submitted_ts", "expire_ns", "parent_id", "order_id",
                     "position_id", "algo_id", "slices", "interval_ns", "n_simulations",
                     "horizon_days", "seed", "min_names", "lookback", "skip", "horizon", "max_iter",
                     "max_positions", "fill_seed", "order_latency_ns", "session_tz_offset_ns",
                     "expiration_ns", "activation_ns"], "int"),
    **dict.fromkeys(["symbol", "unit", "side", "kind", "tif", "client_id", "offset_kind", "oms_type",
                     "account_type", "sync_mode", "allocation", "combine_mode", "option_type",
                     "strike_selection", "size_type", "spread_type", "fee_segment", "segment",
                     "policy", "item_id", "strategy_id", "right", "underlying", "squareoff_time",
                     "fill_timing"], "str"),
    **dict.fromkeys(["upon_bar_close", "apply_slippage", "legacy_annualization", "bar_path_adaptive",
                     "queue_fill_model", "partial_fills", "liquidate_on_margin_call", "dynamic_hedge",
                     "entry", "exit", "post_only", "reduce_only", "binary"], "bool"),
    **dict.fromkeys(["initial_capital", "fees", "slippage", "periods_per_year", "risk_free_rate",
                     "session_minutes", "max_drawdown_pct", "fill_prob_limit", "fill_prob_slippage",
                     "limit_slippage", "weight", "hedge_ratio", "size_value", "strike_interval",
                     "max_loss", "target_profit", "stop_loss_pct", "take_profit_pct", "brick_size",
                     "price", "size", "signed_size", "atr", "size_mult", "stop_price", "target_price",
                     "units", "size_frac", "limit_price", "trigger_price", "offset", "limit_offset",
                     "leverage", "percent", "multiplier", "ratio", "k", "std_dev", "window_seconds",
                     "oi_day_high", "oi_day_low", "spread_pct_max", "bsi_min", "return_1m_min_abs",
                     "initial_value", "pct", "policy_param", "min_trade_value", "dp_charge_per_isin",
                     "risk_aversion", "turnover_penalty", "position_cap", "no_trade_band",
                     "portfolio_value", "cash_max", "tolerance", "short_cap", "gross_max", "net_min",
                     "net_max", "alloted_capital", "existing_qty", "avg_price",
                     "price_increment", "size_increment", "margin_init", "margin_maint", "maker_fee",
                     "taker_fee", "strike", "span_pct", "exposure_pct"], "float"),
}

# ...unless a callable names its own: one bar or one print at a time takes scalars.
ONE_BAR = dict.fromkeys(["open", "high", "low", "close", "volume"], "float")
ONE_TICK = dict.fromkeys(["ltp", "bid", "ask", "buy_qty_delta", "sell_qty_delta", "ltq", "bid_qty", "ask_qty",
                          "oi"], "float")
PER_CALL = {
    "KernelSession.step": ONE_BAR,
    "BarAggregator.push_bar": ONE_BAR,
    "PortfolioSession.push_bar": {**ONE_BAR, "instrument": "int"},
    "PortfolioSession.push_tick": {**ONE_TICK, "instrument": "int"},
    "Indicator.update_bar": dict.fromkeys(["_open", "high", "low", "close"], "float"),
    "simulate_portfolio_mc": {"returns": f"Sequence[{F64}] | {F64}"},
    "estimate_covariance": {"returns": F64},
    "OptimizerConfig": {"sector_ids": "Sequence[int]"},
    "InstrumentConfig": {"lot_size": "float"},
    "InstrumentSpec.equity": {"lot_size": "float"},
    "InstrumentSpec.currency_pair": {"lot_size": "float"},
    "InstrumentSpec.perpetual": {"lot_size": "float"},
    "InstrumentSpec.futures_contract": {"lot_size": "float"},
    "InstrumentSpec.option": {"lot_size": "float"},
    "set_stop_price": {"price": "float | None"},
    "set_target_price": {"price": "float | None"},
    "PortfolioSession.add_instrument": {"instrument": "InstrumentSpec"},
    "optimize_portfolio": {"config": "OptimizerConfig"},
    "batch_optimize_portfolios": {"config": "OptimizerConfig", "items": "Sequence[OptimizeItem]"},
    "batch_single_backtest": {"items": "Sequence[BatchSingleItem]"},
    "batch_spread_backtest": {"items": "Sequence[BatchSpreadItem]"},
}
# PortfolioSession addresses instruments by the index add_instrument returned.
SESSION_INSTRUMENT = {"instrument": "int"}

# What each callable returns.
RESULT_LIST = "list[tuple[str, BacktestResult]]"
RETURNS = {
    **dict.fromkeys(["run_single_backtest", "run_basket_backtest", "run_options_backtest",
                     "run_pairs_backtest", "run_multi_backtest", "run_spread_backtest",
                     "run_tick_backtest", "KernelSession.finish"], "BacktestResult"),
    "run_portfolio_backtest": "PortfolioResult",
    "PortfolioSession.finish": "PortfolioResult",
    **dict.fromkeys(["aggregate_bars", "bars_from_ticks"], f"tuple[{I64}, {F64}, {F64}, {F64}, {F64}, {F64}]"),
    "resolve_atr_period": "int | None",
    "batch_single_backtest": RESULT_LIST,
    "batch_spread_backtest": RESULT_LIST,
    "simulate_portfolio_mc": "_MonteCarloResult",
    "estimate_covariance": "RiskModel",
    "optimize_portfolio": "OptimizationResult",
    "batch_optimize_portfolios": "list[tuple[str, OptimizationResult]]",
    "compute_risk_contributions": "RiskContributions",
    "rank_ic": "RankIC",
    "simulate_rebalance_policy": "RebalanceSimResult",
    "indian_cost_schedule": "dict[str, float]",
    **dict.fromkeys(["compute_tick_entry_signals", "compute_tick_exit_signals"], BOOL),
    **dict.fromkeys(["tick_spread_pct", "buy_sell_imbalance_delta", "return_window", "realized_vol_rolling",
                     "oi_position_pct", "tick_velocity", "sma", "ema", "rsi", "atr", "adx", "vwap",
                     "rolling_min", "rolling_max", "winsorize_panel", "zscore_panel", "rank_panel",
                     "momentum_panel", "composite_scores"], F64),
    "macd": f"tuple[{F64}, {F64}, {F64}]",
    "bollinger_bands": f"tuple[{F64}, {F64}, {F64}]",
    "stochastic": f"tuple[{F64}, {F64}]",
    "supertrend": f"tuple[{F64}, {I8}]",
    # methods
    **dict.fromkeys([f"{c}.set_{r}" for c in ("BacktestConfig", "InstrumentConfig")
                     for r in ("fixed_stop", "atr_stop", "trailing_stop", "fixed_target", "atr_target",
                               "risk_reward_target")], "None"),
    **dict.fromkeys(["StopConfig.fixed", "StopConfig.atr", "StopConfig.trailing"], "StopConfig"),
    **dict.fromkeys(["TargetConfig.fixed", "TargetConfig.atr", "TargetConfig.risk_reward"], "TargetConfig"),
    **dict.fromkeys(["BacktestResult.equity_curve", "BacktestResult.drawdown_curve", "BacktestResult.returns",
                     "RiskModel.cov", "OptimizationResult.weights", "OptimizationResult.trades",
                     "RiskContributions.marginal", "RiskContributions.contribution",
                     "RiskContributions.pct_contribution", "RebalanceSimResult.equity_curve",
                     "RebalanceSimResult.turnover", "RebalanceSimResult.cost_regulatory",
                     "RebalanceSimResult.cost_brokerage", "RebalanceSimResult.cost_dp", "RankIC.daily_ic"], F64),
    "BacktestResult.trades": "list[Trade]",
    "BacktestResult.orders": "list[Order]",
    "BacktestMetrics.to_dict": "dict[str, _MetricValue]",
    **dict.fromkeys([f"InstrumentSpec.{k}" for k in ("index", "equity", "currency_pair", "perpetual",
                                                      "futures_contract", "option")], "InstrumentSpec"),
    **dict.fromkeys([f"Indicator.{k}" for k in ("sma", "ema", "wilder_ma", "wma", "roc", "stddev", "rsi",
                                                 "atr", "donchian", "bollinger", "macd")], "Indicator"),
    "Indicator.update_bar": "float | tuple[float, float] | tuple[float, float, float] | None",
    "Indicator.reset": "None",
    **dict.fromkeys(["BarAggregator.push_bar", "BarAggregator.push_trade", "BarAggregator.next_pending",
                     "BarAggregator.flush"], f"{BAR} | None"),
    **dict.fromkeys(["KernelSession.step", "PortfolioSession.apply_current"], "list[EngineEvent]"),
    **dict.fromkeys([f"{c}.{m}" for c in ("KernelSession", "PortfolioSession")
                     for m in ("cash", "equity", "free_capital")], "float"),
    **dict.fromkeys(["KernelSession.position", "PortfolioSession.position"], "PositionSnapshot | None"),
    **dict.fromkeys(["KernelSession.positions", "PortfolioSession.positions"], "list[PositionSnapshot]"),
    **dict.fromkeys([f"{c}.{m}" for c in ("KernelSession", "PortfolioSession")
                     for m in ("submit_order",)] + ["KernelSession.submit_twap", "PortfolioSession.add_instrument",
                                                     "PortfolioSession.push_tick", "PortfolioSession.remaining",
                                                     "PortfolioSession.adopt_position"], "int"),
    **dict.fromkeys([f"{c}.{m}" for c in ("KernelSession", "PortfolioSession")
                     for m in ("modify_order", "cancel_order")] + ["KernelSession.cancel_twap",
                                                                   "KernelSession.is_in_position",
                                                                   "PortfolioSession.is_halted"], "bool"),
    **dict.fromkeys(["KernelSession.cancel_all_orders", "PortfolioSession.cancel_all_orders",
                     "KernelSession.open_order_ids"], "list[int]"),
    **dict.fromkeys([f"{c}.{m}" for c in ("KernelSession", "PortfolioSession")
                     for m in ("set_underlying_price", "link_oco", "request_close")]
                    + ["KernelSession.set_stop_price", "KernelSession.set_target_price"]
                    + [f"PortfolioSession.{m}" for m in ("set_bars", "set_ticks", "set_depth", "seal", "push_bar",
                                                         "push_depth")], "None"),
    "PortfolioSession.current": "tuple[int, int, int, float, float, float, float, float] | None",
    "PortfolioSession.current_event": "tuple[str, int, int, int, float, float, float, float, float] | None",
    "PortfolioSession.current_depth": f"tuple[{LEVELS}, {LEVELS}] | None",
    "PortfolioSession.working_orders": "list[tuple[int, str, str, str, str, float, float]]",
}

# Attribute types by class; the listed writable ones also take assignments.
OPT_F = "float | None"
ATTRS = {
    "BacktestConfig": {
        **dict.fromkeys(["initial_capital", "fees", "slippage", "risk_free_rate", "fill_prob_limit",
                         "fill_prob_slippage", "limit_slippage"], "float"),
        **dict.fromkeys(["upon_bar_close", "apply_slippage", "legacy_annualization", "queue_fill_model",
                         "partial_fills", "liquidate_on_margin_call", "bar_path_adaptive"], "bool"),
        **dict.fromkeys(["periods_per_year", "session_minutes", "max_drawdown_pct"], OPT_F),
        **dict.fromkeys(["order_latency_ns", "session_tz_offset_ns", "fill_seed"], "int"),
        "fee_segment": "str | None", "max_positions": "int | None", "squareoff_time_minutes": "int | None",
        "fill_timing": "str | None",
    },
    "InstrumentConfig": dict.fromkeys(["lot_size", "alloted_capital", "existing_qty", "avg_price"], OPT_F),
    "StopConfig": {"stop_type": "str", "percent": OPT_F, "multiplier": OPT_F, "period": "int | None"},
    "TargetConfig": {"target_type": "str", "percent": OPT_F, "multiplier": OPT_F, "period": "int | None",
                     "ratio": OPT_F},
    "BacktestResult": {"metrics": "BacktestMetrics"},
    "BacktestMetrics": {
        **dict.fromkeys(["total_return_pct", "sharpe_ratio", "max_drawdown_pct", "ulcer_index",
                         "time_under_water_pct", "win_rate_pct", "expectancy", "sqn", "open_trade_pnl",
                         "start_value", "end_value", "total_fees_paid", "best_trade_pct", "worst_trade_pct",
                         "avg_trade_return_pct", "avg_holding_period", "exposure_pct", "total_turnover"], "float"),
        # infinite ratios read as None
        **dict.fromkeys(["sortino_ratio", "calmar_ratio", "omega_ratio", "profit_factor", "payoff_ratio",
                         "recovery_factor"], OPT_F),
        **dict.fromkeys(["max_drawdown_duration", "total_trades", "total_closed_trades", "total_open_trades",
                         "winning_trades", "losing_trades", "max_consecutive_wins", "max_consecutive_losses"],
                        "int"),
        **dict.fromkeys(["max_drawdown_duration_secs", "avg_win_pct", "avg_loss_pct", "avg_winning_duration",
                         "avg_losing_duration", "avg_holding_period_secs", "return_skew", "return_kurtosis",
                         "tail_ratio", "cost_to_gross_profit_pct", "breakeven_cost_multiple",
                         "return_consistency_pct", "avg_drawdown_pct", "mae_mfe_coverage_pct", "avg_mae_pnl",
                         "mfe_capture_ratio"], OPT_F),
    },
    "Trade": {
        **dict.fromkeys(["id", "entry_idx", "exit_idx", "direction", "entry_time", "exit_time"], "int"),
        **dict.fromkeys(["entry_price", "exit_price", "size", "pnl", "return_pct", "fees", "entry_fees",
                         "exit_fees"], "float"),
        **dict.fromkeys(["mae_price", "mfe_price", "mae_pnl", "mfe_pnl"], OPT_F),
        "symbol": "str", "exit_reason": "str", "fee_breakdown": "dict[str, float] | None",
    },
    "Order": {
        **dict.fromkeys(["id", "submitted_idx", "submitted_ts", "fill_slices"], "int"),
        **dict.fromkeys(["client_id", "symbol", "side", "kind", "tif", "status"], "str"),
        **dict.fromkeys(["requested_qty", "avg_fill_price", "limit_price", "trigger_price"], OPT_F),
        **dict.fromkeys(["last_fill_idx", "parent_id", "oco_group"], "int | None"),
        "filled_qty": "float", "reject_reason": "str | None",
    },
    "PortfolioResult": {"result": "BacktestResult", "metrics": "BacktestMetrics",
                        "per_instrument": "list[InstrumentSummary]", "rejected_entries": "int", "halted": "bool",
                        "halted_at": "int | None"},
    "InstrumentSummary": {"symbol": "str", "trades": "int", "pnl": "float", "rejected_entries": "int"},
    "InstrumentSpec": {
        **dict.fromkeys(["settlement_fee", "price_increment", "size_increment", "lot_size", "multiplier",
                         "margin_init", "margin_maint", "maker_fee", "taker_fee", "span_pct", "exposure_pct"],
                        "float"),
        **dict.fromkeys(["expiration_ns", "activation_ns"], "int | None"),
        "symbol": "str", "kind": "str", "strike": OPT_F, "right": "str | None", "underlying": "str | None",
        "tradable": "bool",
    },
    "Indicator": {"value": "float | tuple[float, float] | tuple[float, float, float] | None",
                  "initialized": "bool", "kind": "str"},
    "BarAggregator": {"step": "int", "unit": "str"},
    "EngineEvent": {"kind": "str", "idx": "int", "price": OPT_F, "size": OPT_F, "direction": "int | None",
                    "trade": "Trade | None", "reject_reason": "str | None", "order_id": "int | None",
                    "client_order_id": "str | None"},
    "PositionSnapshot": {**dict.fromkeys(["position_id", "entry_idx", "direction"], "int"),
                         **dict.fromkeys(["entry_price", "size"], "float"),
                         **dict.fromkeys(["stop_price", "target_price"], OPT_F)},
    "BatchSpreadItem": {"strategy_id": "str", "spread_type": "str", "max_loss": OPT_F, "target_profit": OPT_F},
    "BatchSingleItem": {"item_id": "str", "direction": "int", "weight": "float", "symbol": "str"},
    "RiskModel": {"n_obs": "int", "n_assets": "int", "asset_ids": "list[str]", "periods_per_year": "float",
                  "shrinkage_intensity": "float"},
    "OptimizerConfig": {
        **dict.fromkeys(["risk_aversion", "turnover_penalty", "position_cap", "no_trade_band", "min_trade_value",
                         "portfolio_value", "cash_max", "tolerance", "short_cap", "gross_max", "net_min",
                         "net_max"], "float"),
        "sector_ids": "list[int]", "sector_caps": "list[float]", "max_iter": "int",
    },
    "OptimizationResult": {**dict.fromkeys(["cash", "gross_exposure", "net_exposure", "turnover", "objective",
                                            "vol_annualized"], "float"),
                           "snapped": "list[bool]", "solver_status": "str", "iterations": "int"},
    "RiskContributions": {"total_vol_annualized": "float"},
    "RebalanceSimResult": {"n_rebalances": "int", "n_trades": "int", "total_cost_drag_annualized": "float"},
    "RankIC": {**dict.fromkeys(["mean_ic", "stdev_ic", "t_stat", "t_stat_deflated", "n_independent",
                                "mean_names"], "float"),
               **dict.fromkeys(["n_dates_scored", "overlap_days"], "int")},
}
WRITABLE = {
    "BacktestConfig": set(ATTRS["BacktestConfig"]) - {"squareoff_time_minutes", "fill_timing"},
    "InstrumentConfig": set(ATTRS["InstrumentConfig"]),
    "StopConfig": set(ATTRS["StopConfig"]),
    "TargetConfig": set(ATTRS["TargetConfig"]),
    "BatchSpreadItem": set(ATTRS["BatchSpreadItem"]),
    "BatchSingleItem": set(ATTRS["BatchSingleItem"]),
    "OptimizerConfig": set(ATTRS["OptimizerConfig"]),
    "InstrumentSpec": {"settlement_fee", "expiration_ns"},
}
# What an assignment takes where it is wider than what a read returns.
SETTER_TYPES = {"OptimizerConfig.sector_ids": "Sequence[int]", "OptimizerConfig.sector_caps": "Sequence[float]"}

# ---------------------------------------------------------------------------------------------
# Rendering


class MissingType(LookupError):
    pass


def param_type(qualname: str, owner: str | None, name: str) -> str:
    short = qualname.rsplit(".", 1)[-1]
    for table in (PER_CALL.get(qualname, {}), PER_CALL.get(short, {}) if owner else {},
                  SESSION_INSTRUMENT if owner == "PortfolioSession" else {}, PARAMS):
        if name in table:
            return table[name]
    raise MissingType(f"no type for parameter {name!r} of {qualname}: add it to PARAMS or PER_CALL in tools/make_stubs.py")


def default_text(value: object) -> str:
    if value is Ellipsis:
        return "..."
    if value is None or isinstance(value, (bool, int, float, str)):
        return repr(value)
    raise MissingType(f"cannot render default {value!r}")


# By the current render: the parameter names of the callables each PER_CALL key answers to (the
# qualified name, and a method's own name), to report table entries the module no longer has.
PARAMS_SEEN: dict[str, set[str]] = {}


def parameters(qualname: str, owner: str | None, fn: object) -> list[str]:
    sig = inspect.signature(fn)  # the text signature the module built from its argument table
    params = list(sig.parameters.values())
    if isinstance(fn, types.MethodDescriptorType):
        params = params[1:]  # `$self`
    for key in (qualname, qualname.rsplit(".", 1)[-1]) if owner else (qualname,):
        PARAMS_SEEN.setdefault(key, set()).update(p.name for p in params)
    out = []
    for p in params:
        if p.kind is not p.POSITIONAL_OR_KEYWORD:
            raise MissingType(f"{qualname}: parameter kind {p.kind} is not handled")
        t = param_type(qualname, owner, p.name)
        if p.default is None and "None" not in t:
            t += " | None"
        out.append(f"{p.name}: {t}" if p.default is p.empty else f"{p.name}: {t} = {default_text(p.default)}")
    return out


def docstring(doc: str | None, indent: str) -> str:
    if not doc:
        return " ..."
    if '"""' in doc or doc.endswith("\\"):
        raise MissingType(f"doc text cannot be quoted: {doc[:40]!r}")
    lines = doc.replace("\\", "\\\\").split("\n")
    if len(lines) == 1:
        return f'\n{indent}"""{lines[0]}"""'
    body = "\n".join([lines[0]] + [indent + x if x else "" for x in lines[1:]])
    return f'\n{indent}"""{body}\n{indent}"""'


RETURNS_USED: set[str] = set()  # by the current render, to report entries the module no longer has


def returns(qualname: str) -> str:
    if qualname not in RETURNS:
        raise MissingType(f"no return type for {qualname}: add it to RETURNS in tools/make_stubs.py")
    RETURNS_USED.add(qualname)
    return RETURNS[qualname]


def def_text(indent: str, name: str, params: list[str], result: str, doc: str | None) -> str:
    """One `def`, its parameters on one line when they fit and one per line otherwise."""
    line = f"{indent}def {name}({', '.join(params)}) -> {result}:"
    if len(line) > 110:
        inner = indent + "    "
        line = f"{indent}def {name}(\n" + "".join(f"{inner}{p},\n" for p in params) + f"{indent}) -> {result}:"
    return line + docstring(doc, indent + "    ")


def function_text(name: str, fn: object) -> str:
    return def_text("", name, parameters(name, None, fn), returns(name), fn.__doc__) + "\n"


def class_text(name: str, cls: type) -> str:
    out = [f"@final\nclass {name}:{docstring(cls.__doc__, '    ')}"]
    if cls.__text_signature__ is not None:  # a class without one refuses construction
        out.append(def_text("    ", "__new__", ["cls", *parameters(name, name, cls)], name, None))
    attrs = ATTRS.get(name, {})
    for key, member in cls.__dict__.items():
        qual = f"{name}.{key}"
        if isinstance(member, staticmethod):
            fn = getattr(cls, key)
            out.append("    @staticmethod\n" + def_text("    ", key, parameters(qual, name, fn), returns(qual), fn.__doc__))
        elif isinstance(member, types.MethodDescriptorType):
            out.append(def_text("    ", key, ["self", *parameters(qual, name, member)], returns(qual), member.__doc__))
        elif isinstance(member, types.GetSetDescriptorType):
            if key not in attrs:
                raise MissingType(f"no type for attribute {qual}: add it to ATTRS in tools/make_stubs.py")
            t = attrs[key]
            out.append("    @property\n" + def_text("    ", key, ["self"], t, member.__doc__))
            if key in WRITABLE.get(name, ()):
                out.append(f"    @{key}.setter\n    def {key}(self, value: {SETTER_TYPES.get(qual, t)}) -> None: ...")
        elif key == "__len__":
            out.append("    def __len__(self) -> int: ...")
    stale = set(attrs) - {k for k, m in cls.__dict__.items() if isinstance(m, types.GetSetDescriptorType)}
    if stale:
        raise MissingType(f"ATTRS lists {name}.{sorted(stale)}, which the module does not have")
    return "\n".join(out) + "\n"


def stale_tables() -> None:
    """Refuses PER_CALL and PARAMS entries that name a callable or a parameter the module no longer
    has: each PER_CALL entry names parameters of the callables its key answers to, PARAMS names
    parameters of some callable."""
    if stale := sorted(set(PER_CALL) - set(PARAMS_SEEN)):
        raise MissingType(f"PER_CALL lists {stale}, which the module does not have")
    if stale := sorted(f"{key}: {name}" for key, table in PER_CALL.items() for name in table
                       if name not in PARAMS_SEEN[key]):
        raise MissingType(f"PER_CALL lists the parameters {stale}, which the module does not have")
    if stale := sorted(set(PARAMS) - set().union(*PARAMS_SEEN.values())):
        raise MissingType(f"PARAMS lists the parameters {stale}, which no callable of the module has")


def render(module: types.ModuleType) -> str:
    head = [
        "# The type stub of _tarnwick, generated from the built module by tools/make_stubs.py; do not edit.",
        f"# Regenerate with: {REGENERATE}",
        "from collections.abc import Sequence",
        "from typing import TypeAlias, TypedDict, final",
        "",
        "import numpy as np",
        "from numpy.typing import NDArray",
        "",
        "__all__ = [",
        *[f"    {name!r}," for name in module.__all__],
        "]",
        "",
        PREAMBLE,
    ]
    body = []
    RETURNS_USED.clear()
    PARAMS_SEEN.clear()
    for name in module.__all__:
        obj = getattr(module, name)
        if isinstance(obj, type):
            body.append(class_text(name, obj))
        elif callable(obj):
            body.append(function_text(name, obj))
        else:
            body.append(f"{name}: {type(obj).__name__}\n")
    if stale := set(RETURNS) - RETURNS_USED:
        raise MissingType(f"RETURNS lists {sorted(stale)}, which the module does not have")
    stale_tables()
    return "\n".join(head) + "\n" + "\n".join(body)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="compare with the committed stub instead of writing it")
    parser.add_argument("--output", type=pathlib.Path, default=STUB)
    args = parser.parse_args()
    import _tarnwick

    try:
        text = render(_tarnwick)
    except MissingType as e:
        print(f"tools/make_stubs.py: {e}", file=sys.stderr)
        return 2
    if args.check:
        if not args.output.exists() or args.output.read_text() != text:
            print(f"{args.output.name} differs from the module; regenerate it with: {REGENERATE}", file=sys.stderr)
            return 1
        return 0
    args.output.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
