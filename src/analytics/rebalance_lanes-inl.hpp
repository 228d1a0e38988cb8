// The rebalance simulation's lane kernels: the panel scans and one trading date's legs. Compiled
// once for the baseline and once for AVX2 by core/lane_builds.hpp (code only: rebalance.cpp
// includes what it uses); `Wide` is the build's widest lane type.

// ---------------------------------------------------------------------------------------------
// The panel checks. Each reads its panel once: large panels come from memory, not from cache.
// Values are tested a lane group at a time with no branch inside; only a block that holds a value
// the check refuses is searched value by value.

constexpr size_t kScanBlock = 64;
constexpr size_t kWidth = sizeof(Wide) / sizeof(double);

// Whether every value of v[0 .. kScanBlock) is finite and > 0.
bool all_positive_finite(const double* v) {
    auto good = lanes::constant<Wide>(0.0) == lanes::constant<Wide>(0.0);
    for (size_t k = 0; k < kScanBlock; k += 8) read_ahead(v, k);
    for (size_t k = 0; k < kScanBlock; k += kWidth) {
        const Wide x = lanes::load<Wide>(v + k);
        good = lanes::both(good, lanes::both(x > lanes::constant<Wide>(0.0), x < lanes::constant<Wide>(HUGE_VAL)));
    }
    return lanes::all(good);
}

PriceScan scan_prices(PanelView prices) {
    const double* v = prices.values;
    const size_t n = prices.size();
    size_t k = 0;
    while (k + kScanBlock <= n && all_positive_finite(v + k)) k += kScanBlock;
    PriceScan out{n, n};
    for (; k < n && out.non_finite == n; ++k) {
        if (non_finite(v[k])) out.non_finite = k;
        if (out.non_positive == n && v[k] <= 0.0) out.non_positive = k;
    }
    return out;
}

// Whether the row w[0 .. cols) holds a non-finite weight, and whether it holds one below -1e-12.
struct RowFlags {
    bool non_finite, short_weight;
};
RowFlags row_flags(const double* w, size_t cols) {
    const Wide zero = lanes::constant<Wide>(0.0);
    auto finite = zero == zero, short_weight = zero != zero;
    size_t j = 0;
    for (; j + kWidth <= cols; j += kWidth) {
        const Wide x = lanes::load<Wide>(w + j);
        finite = lanes::both(finite, x - x == zero);
        short_weight = lanes::either_of(short_weight, x < lanes::constant<Wide>(-1e-12));
    }
    bool bad = !lanes::all(finite), short_one = lanes::any(short_weight);
    for (; j < cols; ++j) {
        bad = bad || non_finite(w[j]);
        short_one = short_one || w[j] < -1e-12;
    }
    return RowFlags{bad, short_one};
}

// The first non-finite weight and the first bad row (see TargetScan). Four rows are summed side
// by side so that their sums do not wait on each other.
TargetScan scan_targets(PanelView targets) {
    const size_t rows = targets.rows, cols = targets.cols;
    TargetScan out{targets.size(), std::nullopt};
    // Returns true when the scan can stop (the first non-finite weight is found).
    auto finish_row = [&](size_t t, double sum) {
        const double* w = targets.row(t);
        const RowFlags flags = row_flags(w, cols);
        if (flags.non_finite) {
            // Searched within the row only: the lanes promised a non-finite weight in it.
            size_t j = 0;
            while (j < cols && !non_finite(w[j])) ++j;
            TW_REQUIRE(j < cols, "the target scan's lanes found a non-finite weight its row does not hold");
            out.non_finite = t * cols + j;
            return true;
        }
        if (!out.bad_row && (flags.short_weight || sum > 1.000000001)) out.bad_row = std::pair{t, sum};
        return false;
    };
    size_t t = 0;
    for (; t + 4 <= rows; t += 4) {
        const double* w = targets.row(t);
        double sum0 = -0.0, sum1 = -0.0, sum2 = -0.0, sum3 = -0.0;
        for (size_t j = 0; j < cols; ++j) {
            if (j % 8 == 0) {  // the next four rows, a line at a time
                read_ahead(w, 4 * cols + j), read_ahead(w, 5 * cols + j), read_ahead(w, 6 * cols + j);
                read_ahead(w, 7 * cols + j);
            }
            sum0 += w[j], sum1 += w[cols + j], sum2 += w[2 * cols + j], sum3 += w[3 * cols + j];
        }
        if (finish_row(t, sum0) || finish_row(t + 1, sum1) || finish_row(t + 2, sum2) || finish_row(t + 3, sum3)) {
            return out;
        }
    }
    for (; t < rows; ++t) {
        const double* w = targets.row(t);
        double sum = -0.0;
        for (size_t j = 0; j < cols; ++j) sum += w[j];
        if (finish_row(t, sum)) return out;
    }
    return out;
}

// Both scans, the price scan first. Flattened for speed only: each build is right without it.
[[gnu::flatten]] PanelScans scan_panels(const RebalancePanels& panels) {
    return PanelScans{scan_prices(panels.prices), scan_targets(panels.target_weights)};
}

// ---------------------------------------------------------------------------------------------
// One trading date.

// Legs and sells traded, counted lane by lane (a true lane of a comparison is -1) and added up
// once the date's legs are priced.
struct LegCounts {
    uint64_t legs = 0, sells = 0;
    Mask2 pair_legs = {}, pair_sells = {};
    Mask4 quad_legs = {}, quad_sells = {};  // left at zero in the baseline build

    template <class M>
    void add(M leg, std::type_identity_t<M> sell) {
        if constexpr (std::is_same_v<M, bool>) {
            legs += leg, sells += sell;
        } else if constexpr (std::is_same_v<M, Mask2>) {
            pair_legs -= leg, pair_sells -= sell;
        } else {
            quad_legs -= leg, quad_sells -= sell;
        }
    }

    // Every lane's count added to the single ones.
    void add_up_lanes() {
        legs += lane_sum(pair_legs), sells += lane_sum(pair_sells);
        legs += lane_sum(quad_legs), sells += lane_sum(quad_sells);
    }

private:
    template <class M>
    static uint64_t lane_sum(const M& m) {
        uint64_t n = 0;
        for (size_t i = 0; i < sizeof(M) / sizeof(int64_t); ++i) n += static_cast<uint64_t>(m[i]);
        return n;
    }
};

// Sizes and prices the legs of the asset at j (D = double) or of the next two or four (D = Lanes2
// or Lanes4), without branches: v = w x equity - shares x price; a leg is skipped when v = 0 or |v|
// is below the minimum, and then records exact zeros (value, cost, brokerage), which leave cash
// and the date's sums unchanged when the caller adds them in asset order.
template <class D>
void price_legs(size_t j, const double* p, const double* w, double equity, double min_trade,
                const IndianSchedule& schedule, LegBook& b, LegCounts& counts) {
    const D zero = lanes::constant<D>(0.0);
    const D held = lanes::load<D>(b.shares.data() + j), price = lanes::load<D>(p + j);
    const D v = lanes::load<D>(w + j) * lanes::constant<D>(equity) - held * price;
    const D size = lanes::magnitude(v);
    const auto keep = lanes::and_not(v != zero, size < lanes::constant<D>(min_trade));
    const IndianLegParts<D> c = indian_leg_parts(schedule, v > zero, size);
    const D moved = held + v / price;
    lanes::store(b.shares.data() + j, lanes::select(keep, moved, held));
    lanes::store(b.value.data() + j, lanes::keep_if(keep, v));
    lanes::store(b.total.data() + j, lanes::keep_if(keep, indian_leg_total(c)));
    lanes::store(b.brokerage.data() + j, lanes::keep_if(keep, c.brokerage));
    counts.add(keep, keep & (v < zero));
}

// Every asset in order, with the equity fixed at its pre-trade value. The legs do not depend on
// each other, so they are sized and priced first, Wide at a time; the loop after that takes cash
// and the date's sums through them in asset order. Flattened for speed only.
[[gnu::flatten]] DateSums trade_date(const TradingDate& d, const IndianSchedule& rates, LegBook& book, double& cash) {
    const IndianSchedule schedule = rates;  // a local copy: the stores below cannot change it
    LegCounts counts;
    const size_t cols = d.cols;
    size_t j = 0;
    for (; j + kWidth <= cols; j += kWidth) {
        // This date's targets and the next date's prices (read by the sums below) come from memory.
        read_ahead(d.w, j), read_ahead(d.p_next, j);
        price_legs<Wide>(j, d.p, d.w, d.equity, d.min_trade, schedule, book, counts);
    }
    if (kWidth > 2 && j + 2 <= cols) {
        price_legs<Lanes2>(j, d.p, d.w, d.equity, d.min_trade, schedule, book, counts);
        j += 2;
    }
    for (; j < cols; ++j) price_legs<double>(j, d.p, d.w, d.equity, d.min_trade, schedule, book, counts);
    DateSums s;
    const double* shares = book.shares.data();
    double c = cash;
    for (j = 0; j < cols; ++j) {
        c = c - book.value[j] - book.total[j];
        s.brokerage += book.brokerage[j];
        s.regulatory += book.total[j] - book.brokerage[j];
        s.notional += std::fabs(book.value[j]);
        s.held += shares[j] * d.p[j];
        s.held_next += shares[j] * d.p_next[j];
    }
    cash = c;
    counts.add_up_lanes();
    s.legs = counts.legs;
    s.sells = counts.sells;
    return s;
}
