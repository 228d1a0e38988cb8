#include "analytics/factor_panel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "core/lanes.hpp"
#include "core/memory.hpp"
#include "core/text.hpp"

namespace tw {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Err<PortfolioError> degenerate(std::string detail) {
    return err(PortfolioError{PortfolioError::DegenerateInput{std::move(detail)}});
}

Err<PortfolioError> shape_mismatch(std::string detail) {
    return err(PortfolioError{PortfolioError::ShapeMismatch{std::move(detail)}});
}

// Two doubles at a time (Lanes2, Mask2 for their comparisons); mul, add, div and compares give the
// same bits as one at a time.

// Lanes (all ones) where the value is +-inf: |x| compared with inf.
inline Mask2 infinite_lanes(Lanes2 x) {
    return lanes::magnitude(x) == lanes::constant<Lanes2>(std::numeric_limits<double>::infinity());
}

// The plain-text form of a portfolio error, for the entry points that also refuse with plain texts.
Err<UserError> as_text(const PortfolioError& e) { return user_error(e.message()); }

std::string u128_text(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

// An output panel of like's shape, every cell NaN.
RowMajorMatrix nan_panel(const RowMajorMatrix& like) {
    RowMajorMatrix out{{}, like.rows, like.cols};
    reserve_long(out.values, like.values.size());
    out.values.assign(like.values.size(), kNaN);
    return out;
}

Status<PortfolioError> check_min_names(uint64_t min_names) {
    if (min_names < 2) return degenerate("min_names must be >= 2, got " + std::to_string(min_names));
    return {};
}

// Shared frame of zscore_panel and rank_panel: an all-NaN output whose rows with at least
// min_names finite values are filled by `fill(finite values, output row, their columns)`.
// finite_indices into a buffer reused from row to row.
void finite_indices_into(const double* row, size_t cols, std::vector<size_t>& out) {
    out.resize(cols);
    size_t k = 0;
    for (size_t c = 0; c < cols; ++c) {
        out[k] = c;
        k += std::isfinite(row[c]);
    }
    out.resize(k);
}

// Shared frame of zscore_panel and rank_panel: rows of NaN, where each row with at least
// min_names finite values gets `fill(x, n, y)` of its n finite values x (in column order) at their
// columns; fill writes y[0..n) and returns false to leave the row NaN. The output grows row by row,
// so each row is written while it is in cache; a row without NaN is filled in place.
template <class Fill>
Result<RowMajorMatrix, PortfolioError> per_finite_row(const RowMajorMatrix& values, uint64_t min_names, Fill fill) {
    TW_TRY(validate_panel(values));
    TW_TRY(check_min_names(min_names));
    RowMajorMatrix out{{}, values.rows, values.cols};
    reserve_long(out.values, values.values.size());
    const size_t n_cols = values.cols;
    std::vector<double> finite(n_cols), filled(n_cols);
    std::vector<size_t> cols;
    for (uint64_t r = 0; r < values.rows; ++r) {
        const double* row = values.values.data() + r * n_cols;
        out.values.insert(out.values.end(), n_cols, kNaN);
        double* dst = out.values.data() + r * n_cols;
        finite_indices_into(row, n_cols, cols);
        const size_t n = cols.size();
        if (n < min_names) continue;
        if (n == n_cols) {
            if (!fill(row, n, filled.data())) continue;
            std::copy(filled.begin(), filled.begin() + static_cast<std::ptrdiff_t>(n), dst);
            continue;
        }
        for (size_t i = 0; i < n; ++i) finite[i] = row[cols[i]];
        if (!fill(finite.data(), n, filled.data())) continue;
        for (size_t i = 0; i < n; ++i) dst[cols[i]] = filled[i];
    }
    return out;
}

}  // namespace

Status<PortfolioError> validate_panel(const RowMajorMatrix& panel) {
    const unsigned __int128 expected = static_cast<unsigned __int128>(panel.rows) * panel.cols;
    if (expected != panel.values.size())
        return shape_mismatch("expected " + std::to_string(panel.rows) + "x" + std::to_string(panel.cols) + "=" +
                              u128_text(expected) + " values, got " + std::to_string(panel.values.size()));
    return find_infinity(view_of(panel));
}

Status<PortfolioError> find_infinity(const PanelView& panel) {
    // Two values at a time, without a branch per value; only a block holding an infinity is searched.
    constexpr size_t kBlock = 512;
    const double* v = panel.values;
    const size_t n = static_cast<size_t>(panel.rows * panel.cols);
    for (size_t start = 0; start < n; start += kBlock) {
        const size_t end = std::min(start + kBlock, n);
        Mask2 hits = {0, 0};
        size_t i = start;
        for (; i + 2 <= end; i += 2) hits |= infinite_lanes(lanes::load<Lanes2>(v + i));
        bool any = (hits[0] | hits[1]) != 0;
        for (; i < end; ++i) any = any || std::isinf(v[i]);
        if (!any) continue;
        for (i = start; i < end; ++i)
            if (std::isinf(v[i])) return err(PortfolioError{PortfolioError::NonFinite{i / panel.cols, i % panel.cols}});
    }
    return {};
}

std::vector<size_t> finite_indices(const double* row, size_t cols) {
    std::vector<size_t> out;
    finite_indices_into(row, cols, out);
    return out;
}

std::vector<double> average_ranks(const std::vector<double>& values) {
    const size_t n = values.size();
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
    std::vector<double> ranks(n);
    for (size_t first = 0; first < n;) {
        size_t last = first;
        while (last + 1 < n && values[order[last + 1]] == values[order[first]]) ++last;
        const double rank = static_cast<double>(first + last) * 0.5;
        for (size_t p = first; p <= last; ++p) ranks[order[p]] = rank;
        first = last + 1;
    }
    return ranks;
}

Result<RowMajorMatrix, PortfolioError> winsorize_panel(const RowMajorMatrix& values, double pct) {
    TW_TRY(validate_panel(values));
    if (!(pct >= 0.0 && pct < 0.5)) return degenerate("winsorize pct must be in [0, 0.5), got " + fmt_plain(pct));
    RowMajorMatrix out = values;
    std::vector<double> sorted;
    std::vector<size_t> cols;
    for (uint64_t r = 0; r < values.rows; ++r) {
        double* row = out.values.data() + r * values.cols;
        finite_indices_into(row, values.cols, cols);
        const size_t m = cols.size();
        if (m < 2) continue;
        sorted.clear();
        for (size_t c : cols) sorted.push_back(row[c]);
        std::sort(sorted.begin(), sorted.end());
        const auto k = static_cast<size_t>(std::floor(static_cast<double>(m) * pct));  // < m / 2
        const double lo = sorted[k], hi = sorted[m - 1 - k];
        // Only values strictly outside [lo, hi] move, so an unclipped value keeps its exact bits.
        for (size_t c : cols) {
            const double x = row[c] < lo ? lo : row[c];
            row[c] = x > hi ? hi : x;
        }
    }
    return out;
}

Result<RowMajorMatrix, PortfolioError> zscore_panel(const RowMajorMatrix& values, uint64_t min_names) {
    return per_finite_row(values, min_names, [](const double* x, size_t count, double* y) {
        const double n = static_cast<double>(count);
        double sum = -0.0;
        for (size_t i = 0; i < count; ++i) sum += x[i];
        const double mean = sum / n;
        double sq = -0.0;
        for (size_t i = 0; i < count; ++i) sq += (x[i] - mean) * (x[i] - mean);
        const double var = sq / n;
        if (var <= 0.0) return false;  // every finite value equal
        const double sd = std::sqrt(var);
        // Two quotients at a time: the same correctly rounded division as one at a time.
        const Lanes2 mean2 = lanes::constant<Lanes2>(mean), sd2 = lanes::constant<Lanes2>(sd);
        size_t i = 0;
        for (; i + 2 <= count; i += 2) lanes::store(y + i, (lanes::load<Lanes2>(x + i) - mean2) / sd2);
        for (; i < count; ++i) y[i] = (x[i] - mean) / sd;
        return true;
    });
}

Result<RowMajorMatrix, PortfolioError> rank_panel(const RowMajorMatrix& values, uint64_t min_names) {
    return per_finite_row(values, min_names, [](const double* x, size_t count, double* y) {
        const std::vector<double> ranks = average_ranks(std::vector<double>(x, x + count));
        const double span = static_cast<double>(count - 1);
        for (size_t i = 0; i < count; ++i) y[i] = ranks[i] / span;
        return true;
    });
}

Result<RowMajorMatrix, PortfolioError> momentum_panel(const RowMajorMatrix& prices, uint64_t lookback, uint64_t skip) {
    TW_TRY(validate_panel(prices));
    if (!(skip < lookback))
        return degenerate("need 0 <= skip < lookback, got lookback=" + std::to_string(lookback) +
                          " skip=" + std::to_string(skip));
    RowMajorMatrix out = nan_panel(prices);
    const size_t cols = prices.cols;
    for (uint64_t t = lookback; t < prices.rows; ++t) {
        const double* recent = prices.values.data() + (t - skip) * cols;
        const double* base = prices.values.data() + (t - lookback) * cols;
        double* row = out.values.data() + t * cols;
        for (size_t j = 0; j < cols; ++j) {
            const double a = recent[j], b = base[j];
            if (std::isfinite(a) && std::isfinite(b) && a > 0.0 && b > 0.0) row[j] = a / b - 1.0;
        }
    }
    return out;
}

Status<UserError> check_factor_shapes(const std::vector<PanelView>& factors) {
    if (factors.empty()) return user_error("no factor panels supplied");
    const PanelView& first = factors.front();
    for (size_t f = 1; f < factors.size(); ++f) {
        if (factors[f].rows != first.rows || factors[f].cols != first.cols)
            return user_error("factor " + std::to_string(f) + " shape " + std::to_string(factors[f].rows) + "x" +
                              std::to_string(factors[f].cols) + " differs from factor 0 shape " +
                              std::to_string(first.rows) + "x" + std::to_string(first.cols));
    }
    return {};
}

Result<RowMajorMatrix> composite_scores(const std::vector<PanelView>& factors, const std::vector<double>& weights) {
    TW_TRY(check_factor_shapes(factors));
    if (weights.size() != factors.size())
        return as_text(PortfolioError{PortfolioError::ShapeMismatch{std::to_string(weights.size()) + " weights for " +
                                                                    std::to_string(factors.size()) + " factors"}});
    // The infinity checks come before the weights check; when the weights are usable they run
    // inside the summing pass below, which reads every factor anyway.
    auto first_infinity = [&]() -> Status<UserError> {
        for (const auto& f : factors)
            if (auto ok = find_infinity(f); !ok) return as_text(ok.error());
        return {};
    };
    double total = -0.0;
    bool usable = true;
    for (double w : weights) {
        total += w;
        usable = usable && std::isfinite(w) && w >= 0.0;
    }
    if (!(usable && std::isfinite(total) && total > 0.0)) {
        TW_TRY(first_infinity());
        std::string list = "[";
        for (size_t i = 0; i < weights.size(); ++i) list += (i ? ", " : "") + fmt_debug(weights[i]);
        list += "]";
        return as_text(PortfolioError{PortfolioError::DegenerateInput{
            "factor weights must be non-negative and sum to a positive number, got " + list}});
    }
    std::vector<double> w(weights.size());
    for (size_t f = 0; f < weights.size(); ++f) w[f] = weights[f] / total;

    // Block by block, factor by factor inside a block: each cell still sums its terms in factor
    // order from +0, and a NaN term keeps the cell NaN through the later (finite) terms, as stopping
    // there would. A block is summed in cache and then appended, so the output is written once.
    const PanelView& first = factors.front();
    const size_t cells = static_cast<size_t>(first.rows * first.cols);
    RowMajorMatrix out{{}, first.rows, first.cols};
    reserve_long(out.values, cells);
    constexpr size_t kBlock = 1024;
    alignas(16) double acc[kBlock];
    bool any_inf = false;
    for (size_t start = 0; start < cells; start += kBlock) {
        const size_t len = std::min(kBlock, cells - start);
        for (size_t f = 0; f < factors.size(); ++f) {
            const double* x = factors[f].values + start;
            const Lanes2 w2 = lanes::constant<Lanes2>(w[f]);
            Mask2 hits = {0, 0};
            size_t i = 0;
            for (; i + 2 <= len; i += 2) {
                const Lanes2 xv = lanes::load<Lanes2>(x + i);
                hits |= infinite_lanes(xv);
                Lanes2 sum = lanes::constant<Lanes2>(0.0);
                if (f > 0) sum = lanes::load<Lanes2>(acc + i);
                lanes::store(acc + i, sum + xv * w2);
            }
            for (; i < len; ++i) {
                any_inf = any_inf || std::isinf(x[i]);
                acc[i] = (f > 0 ? acc[i] : 0.0) + x[i] * w[f];
            }
            any_inf = any_inf || (hits[0] | hits[1]) != 0;
        }
        size_t i = 0;
        for (; i + 2 <= len; i += 2) {  // one NaN for every missing cell
            lanes::store(acc + i, lanes::nan_to(lanes::load<Lanes2>(acc + i), kNaN));
        }
        for (; i < len; ++i) acc[i] = std::isnan(acc[i]) ? kNaN : acc[i];
        out.values.insert(out.values.end(), acc, acc + len);
    }
    if (any_inf) {
        auto ok = first_infinity();
        TW_REQUIRE(!ok.ok(), "composite scores saw an infinity that the panel check did not find");
        return err(std::move(ok).error());
    }
    return out;
}

Result<RankIC> rank_ic(const RowMajorMatrix& factor, const RowMajorMatrix& prices, uint64_t horizon,
                       uint64_t min_names) {
    if (factor.rows != prices.rows || factor.cols != prices.cols)
        return user_error("factor is " + std::to_string(factor.rows) + "x" + std::to_string(factor.cols) +
                          " but prices is " + std::to_string(prices.rows) + "x" + std::to_string(prices.cols));
    if (auto ok = validate_panel(factor); !ok) return as_text(ok.error());
    if (auto ok = validate_panel(prices); !ok) return as_text(ok.error());
    if (horizon < 1) return as_text(PortfolioError{PortfolioError::DegenerateInput{"horizon must be >= 1"}});
    if (auto ok = check_min_names(min_names); !ok) return as_text(ok.error());

    const uint64_t rows = factor.rows;
    const size_t cols = factor.cols;
    RankIC out;
    out.daily_ic.assign(rows, kNaN);
    std::vector<double> scored;
    uint64_t total_names = 0;
    std::vector<double> fx, fwd;
    // Dates 0 .. rows - horizon - 1; none when the horizon reaches past the last row.
    const uint64_t dates = horizon < rows ? rows - horizon : 0;
    for (uint64_t t = 0; t < dates; ++t) {
        const double* f = factor.values.data() + t * cols;
        const double* p0 = prices.values.data() + t * cols;
        const double* p1 = prices.values.data() + (t + horizon) * cols;
        fx.clear();
        fwd.clear();
        for (size_t j = 0; j < cols; ++j) {
            if (std::isfinite(f[j]) && std::isfinite(p0[j]) && std::isfinite(p1[j]) && p0[j] > 0.0 && p1[j] > 0.0) {
                fx.push_back(f[j]);
                fwd.push_back(p1[j] / p0[j] - 1.0);
            }
        }
        const size_t n = fx.size();
        if (n < min_names) continue;
        const std::vector<double> rf = average_ranks(fx), rr = average_ranks(fwd);
        double sf = 0.0, sr = 0.0;
        for (size_t i = 0; i < n; ++i) {
            sf += rf[i];
            sr += rr[i];
        }
        const double mf = sf / static_cast<double>(n), mr = sr / static_cast<double>(n);
        double cov = 0.0, vf = 0.0, vr = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double df = rf[i] - mf, dr = rr[i] - mr;
            cov += df * dr;
            vf += df * df;
            vr += dr * dr;
        }
        if (vf <= 0.0 || vr <= 0.0) continue;  // all factor values, or all returns, tied
        const double ic = cov / std::sqrt(vf * vr);
        out.daily_ic[t] = ic;
        scored.push_back(ic);
        total_names += n;
    }

    const uint64_t k = scored.size();
    const double kf = static_cast<double>(k), h = static_cast<double>(horizon);
    out.n_dates_scored = k;
    out.overlap_days = horizon;
    if (k == 0) {
        out.mean_ic = out.stdev_ic = out.t_stat = out.t_stat_deflated = out.mean_names = kNaN;
        out.n_independent = 0.0;
        return out;
    }
    double sum = -0.0;
    for (double v : scored) sum += v;
    out.mean_ic = sum / kf;
    if (k >= 2) {
        double sq = -0.0;
        for (double v : scored) sq += (v - out.mean_ic) * (v - out.mean_ic);
        out.stdev_ic = std::sqrt(sq / (kf - 1.0));
    } else {
        out.stdev_ic = kNaN;
    }
    out.t_stat = std::isnormal(out.stdev_ic) && out.stdev_ic > 0.0 ? out.mean_ic / (out.stdev_ic / std::sqrt(kf)) : kNaN;
    out.t_stat_deflated = out.t_stat / std::sqrt(h);
    out.n_independent = kf / h;
    out.mean_names = static_cast<double>(total_names) / kf;
    return out;
}

}  // namespace tw
