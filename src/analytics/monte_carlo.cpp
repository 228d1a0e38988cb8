#include "analytics/monte_carlo.hpp"

#include "core/lanes.hpp"
#include "core/map_watch.hpp"
#include "core/memory.hpp"
#include "core/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace tw {

namespace {

constexpr uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Physical memory of the machine in bytes (0 when unknown).
uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    const unsigned __int128 bytes = static_cast<unsigned __int128>(pages) * static_cast<unsigned long>(page);
    return bytes > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(bytes);
}

// Paths are kept whole until the statistics are done: refuse sizes that cannot be held before
// any of them is allocated, instead of wrapping the size or running the machine out of memory.
Status<UserError> check_path_memory(uint64_t n, uint64_t horizon) {
    uint64_t values = 0, bytes = 0;
    const bool overflow = horizon == std::numeric_limits<uint64_t>::max() ||
                          __builtin_mul_overflow(n, horizon + 1, &values) ||
                          __builtin_mul_overflow(values, uint64_t{sizeof(double)}, &bytes);
    const uint64_t physical = physical_memory_bytes();
    if (overflow || (physical > 0 && bytes > physical))
        return user_error("n_simulations x (horizon_days + 1) path values do not fit in memory (n_simulations=" +
                          std::to_string(n) + ", horizon_days=" + std::to_string(horizon) + ")");
    return {};
}

// Saturating conversion of a rounded, non-negative index.
uint64_t to_index(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}

inline uint64_t xoshiro_next(uint64_t (&s)[4]) {
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// The top 53 bits as a double in [0, 1).
inline double unit_interval(uint64_t x) { return static_cast<double>(x >> 11) * 0x1.0p-53; }

// Box-Muller's first uniform, kept away from 0 so that its logarithm stays finite.
inline double radius_uniform(uint64_t x) {
    const double u1 = unit_interval(x);
    return u1 < 1e-15 ? 1e-15 : u1;
}

inline double standard_normal(Xoshiro256& g) {
    const double u1 = radius_uniform(xoshiro_next(g.s));
    const double u2 = unit_interval(xoshiro_next(g.s));
    return std::cos(u2 * 6.283185307179586) * std::sqrt(std::log(u1) * -2.0);
}

struct Moments {
    std::vector<double> mu, sigma;
};

Moments asset_moments(const std::vector<std::vector<double>>& series) {
    Moments m;
    m.mu.reserve(series.size());
    m.sigma.reserve(series.size());
    for (const auto& x : series) {
        if (x.empty()) {
            m.mu.push_back(0.0);
            m.sigma.push_back(0.0);
            continue;
        }
        const double t = static_cast<double>(x.size());
        double sum = 0.0;
        for (double v : x) sum += v;
        const double mean = sum / t;
        double sq = 0.0;
        for (double v : x) sq += (v - mean) * (v - mean);
        const double sd = std::sqrt(sq / t);
        m.mu.push_back(mean);
        m.sigma.push_back(sd > 1e-10 ? sd : 1e-10);  // also when sd is NaN
    }
    return m;
}

// Eight rows of the factor at a time, two rows per vector: the accumulators stay in registers and
// every lane sums its row's terms in order of j, as the plain row-by-row sum does.
constexpr size_t kBlockRows = 8;
constexpr size_t kPairs = kBlockRows / 2;  // four accumulators below

// What every chunk reads; nothing here changes during the parallel section.
struct Model {
    size_t assets = 0;
    uint64_t horizon = 0;
    double v0 = 0.0;
    // Row block b holds, for j = 0 .. min(8b + 8, N) - 1, the values L[8b + r][j] for r = 0..7,
    // zero above the diagonal and past the last row. Adding those zero terms leaves a sum as it was:
    // the shocks are finite and a sum that starts at +0 never becomes -0.
    std::vector<Lanes2> blocks;
    std::vector<size_t> block_start;  // first pair of each block
    std::vector<double> sigma, drift, weights;
};

Model build_model(const MonteCarloInputs& in, const std::vector<double>& factor, const Moments& moments) {
    const size_t n = in.returns.size();
    Model m;
    m.assets = n;
    m.horizon = in.horizon_days;
    m.v0 = in.initial_value;
    for (size_t row0 = 0; row0 < n; row0 += kBlockRows) {
        m.block_start.push_back(m.blocks.size());
        const size_t columns = std::min(row0 + kBlockRows, n);
        for (size_t j = 0; j < columns; ++j) {
            for (size_t p = 0; p < kPairs; ++p) {
                Lanes2 v = lanes::constant<Lanes2>(0.0);
                for (size_t lane = 0; lane < 2; ++lane) {
                    const size_t i = row0 + 2 * p + lane;
                    if (i < n && j <= i) v[lane] = factor[i * n + j];
                }
                m.blocks.push_back(v);
            }
        }
    }
    m.sigma = moments.sigma;
    m.weights = in.weights;
    m.drift.resize(n);
    for (size_t a = 0; a < n; ++a) m.drift[a] = (m.sigma[a] * m.sigma[a]) * -0.5 + moments.mu[a];
    return m;
}

// e = L z, by row blocks; e has room for whole blocks.
inline void correlated_shocks(const Model& m, const double* z, double* e) {
    const size_t n = m.assets;
    for (size_t b = 0, row0 = 0; row0 < n; ++b, row0 += kBlockRows) {
        const Lanes2* l = m.blocks.data() + m.block_start[b];
        const size_t columns = std::min(row0 + kBlockRows, n);
        Lanes2 a0 = lanes::constant<Lanes2>(0.0), a1 = a0, a2 = a0, a3 = a0;  // separate names keep them in registers
        for (size_t j = 0; j < columns; ++j, l += kPairs) {
            const Lanes2 zj = lanes::constant<Lanes2>(z[j]);
            a0 += l[0] * zj;
            a1 += l[1] * zj;
            a2 += l[2] * zj;
            a3 += l[3] * zj;
        }
        double* out = e + row0;
        out[0] = a0[0], out[1] = a0[1], out[2] = a1[0], out[3] = a1[1];
        out[4] = a2[0], out[5] = a2[1], out[6] = a3[0], out[7] = a3[1];
    }
}

// x[i] = cos(x[i]) for angles in [0, 2 pi), called bucket by bucket of the angle: cos is a pure
// function, and neighbouring angles take the same branches inside it, which saves about a sixth
// of its cost. `bucket` and `order` have room for n entries.
constexpr uint32_t kCosBuckets = 32;

inline void cos_by_angle(double* x, size_t n, uint8_t* bucket, uint32_t* order) {
    uint32_t start[kCosBuckets + 1] = {};
    for (size_t i = 0; i < n; ++i) {
        // x is finite and in [0, 2 pi), so the conversion is defined.
        const auto b = static_cast<uint32_t>(x[i] * (kCosBuckets / 6.283185307179586));
        bucket[i] = static_cast<uint8_t>(std::min(b, kCosBuckets - 1));
        ++start[bucket[i] + 1];
    }
    for (uint32_t b = 0; b < kCosBuckets; ++b) start[b + 1] += start[b];
    for (size_t i = 0; i < n; ++i) order[start[bucket[i]]++] = static_cast<uint32_t>(i);
    for (size_t k = 0; k < n; ++k) x[order[k]] = std::cos(x[order[k]]);
}

// Simulates paths [begin, end) into rows of horizon + 1 values at `out` (row g at g * (H + 1)).
void simulate_mc_paths(const Model& m, Xoshiro256 g, uint64_t begin, uint64_t end, double* out) {
    const size_t n_assets = m.assets;
    const uint64_t width = m.horizon + 1;
    std::vector<double> z(n_assets), radius(n_assets), e(n_assets + kBlockRows);
    std::vector<uint32_t> order(n_assets);
    std::vector<uint8_t> bucket(n_assets);
    // A stopped simulation's paths are thrown away: look for a stop about every 65,536 asset-days.
    const uint64_t stride = std::max<uint64_t>(1, (uint64_t{1} << 16) / (width * std::max<uint64_t>(n_assets, 1)));
    uint64_t until_check = 1;
    for (uint64_t path = begin; path < end; ++path) {
        if (--until_check == 0) {
            if (map_stopping()) return;
            until_check = stride;
        }
        double* row = out + path * width;
        double value = m.v0;
        row[0] = value;
        for (uint64_t day = 1; day <= m.horizon; ++day) {
            // The day's normals (as standard_normal draws them) in passes: uniforms, then each
            // function over all of them, so independent library calls overlap.
            for (size_t a = 0; a < n_assets; ++a) {
                radius[a] = radius_uniform(xoshiro_next(g.s));
                z[a] = unit_interval(xoshiro_next(g.s));
            }
            for (size_t a = 0; a < n_assets; ++a) radius[a] = std::sqrt(std::log(radius[a]) * -2.0);
            for (size_t a = 0; a < n_assets; ++a) z[a] = z[a] * 6.283185307179586;
            cos_by_angle(z.data(), n_assets, bucket.data(), order.data());
            for (size_t a = 0; a < n_assets; ++a) z[a] = z[a] * radius[a];
            correlated_shocks(m, z.data(), e.data());
            for (size_t a = 0; a < n_assets; ++a) e[a] = std::exp(m.sigma[a] * e[a] + m.drift[a]);
            double acc = 0.0;
            for (size_t a = 0; a < n_assets; ++a) acc = acc + (e[a] - 1.0) * m.weights[a];
            value = value * (acc + 1.0);
            row[day] = value;
        }
    }
}

}  // namespace

uint64_t Xoshiro256::next() { return xoshiro_next(s); }

void Xoshiro256::jump() {
    static constexpr uint64_t kJump[] = {0x180ec6d33cfd0aba, 0xd5a61266f0c9392c, 0xa9582618e03fc9aa,
                                         0x39abdc4529b1661c};
    uint64_t t[4] = {0, 0, 0, 0};
    for (uint64_t word : kJump) {
        for (int b = 0; b < 64; ++b) {
            if (word & (uint64_t{1} << b))
                for (int i = 0; i < 4; ++i) t[i] ^= s[i];
            next();
        }
    }
    for (int i = 0; i < 4; ++i) s[i] = t[i];
}

Xoshiro256 mc_seeded_state(uint64_t seed) {
    Xoshiro256 g{};
    uint64_t z = seed;
    for (int q = 0; q < 4; ++q) {
        z += 0x9e3779b97f4a7c15;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        g.s[q] = z ^ (z >> 31);
    }
    return g;
}

double mc_standard_normal(Xoshiro256& g) { return standard_normal(g); }

Result<std::vector<double>> mc_correlation_factor(const std::vector<std::vector<double>>& c) {
    const size_t n = c.size();
    std::vector<double> l(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        watch_point();  // thousands of assets take seconds
        for (size_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (size_t k = 0; k < j; ++k) s += l[i * n + k] * l[j * n + k];
            if (j == i) {
                const double d = c[i][i] - s;
                if (d <= 0.0)
                    return user_error("correlation matrix is not positive definite (non-positive pivot " + fmt_3dp(d) +
                                      " at asset " + std::to_string(i) +
                                      "); it cannot be decomposed, and simulating through a repaired version would "
                                      "report risk figures for a correlation structure you did not supply");
                l[i * n + i] = std::sqrt(d);  // a NaN pivot passes and spreads
            } else {
                const double pivot = l[j * n + j];
                if (std::fabs(pivot) < 1e-15)
                    return user_error("correlation matrix is singular (zero pivot at asset " + std::to_string(j) +
                                      "); assets " + std::to_string(i) + " and " + std::to_string(j) +
                                      " are perfectly collinear or a row is all zeros");
                l[i * n + j] = (c[i][j] - s) / pivot;
            }
        }
    }
    return l;
}

void mc_stable_sort(std::vector<double>& v) {
    const size_t n = v.size();
    if (n < 2) return;
    std::vector<double> buf(n);
    double* src = v.data();
    double* dst = buf.data();
    for (size_t width = 1; width < n; width *= 2) {
        watch_point();  // tens of millions of paths take seconds
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t a = lo, b = mid, o = lo;
            // The right run goes first only when strictly smaller: ties (and NaN) keep input order.
            while (a < mid && b < hi) dst[o++] = src[b] < src[a] ? src[b++] : src[a++];
            while (a < mid) dst[o++] = src[a++];
            while (b < hi) dst[o++] = src[b++];
        }
        std::swap(src, dst);
    }
    if (src != v.data()) std::copy(src, src + n, v.data());
}

Status<UserError> check_monte_carlo_inputs(const MonteCarloInputs& in) {
    const size_t n = in.returns.size();
    if (n == 0) return user_error("returns must contain at least one asset series");
    if (in.weights.size() != n)
        return user_error("weights has " + std::to_string(in.weights.size()) + " entries but returns has " +
                          std::to_string(n) +
                          " asset series; returns is a list of per-asset series, not an (n_obs, n_assets) matrix");
    bool square = in.correlation.size() == n;
    for (const auto& row : in.correlation) square = square && row.size() == n;
    if (!square) {
        const std::string s = std::to_string(n);
        return user_error("correlation_matrix must be " + s + "x" + s + " to match the " + s + " asset series");
    }
    return {};
}

namespace {

// Paths n x (horizon + 1), row-major. One chunk per worker, each on its own stream 2^128 outputs
// after the previous chunk's: the paths depend on the number of workers, and on nothing else of
// the scheduling.
std::unique_ptr<double[]> simulate_paths(const Model& model, uint64_t seed, uint64_t n, uint64_t horizon,
                                         WorkerPool& pool) {
    const uint64_t chunks = std::max<uint64_t>(1, pool.worker_count());
    const uint64_t per_chunk = n / chunks + (n % chunks != 0);
    std::vector<Xoshiro256> states(chunks);
    states[0] = mc_seeded_state(seed);
    for (uint64_t c = 1; c < chunks; ++c) {
        states[c] = states[c - 1];
        states[c].jump();
    }
    const uint64_t width = horizon + 1;
    // Left uninitialised: each chunk's task writes (and faults in) its own rows.
    std::unique_ptr<double[]> paths(new double[n * width]);
    advise_huge_pages(paths.get(), n * width * sizeof(double));
    parallel_map(pool, chunks, [&](size_t c) {
        const uint64_t begin = std::min(c * per_chunk, n), end = std::min((c + 1) * per_chunk, n);
        simulate_mc_paths(model, states[c], begin, end, paths.get());
    });
    return paths;
}

// For each reported percentile, the first path whose final value lies nearest the percentile of
// the sorted finals.
std::vector<std::pair<double, std::vector<double>>> percentile_paths(const double* paths, uint64_t width,
                                                                     const std::vector<double>& finals,
                                                                     const std::vector<double>& sorted) {
    const uint64_t n = finals.size();
    const double nf = static_cast<double>(n);
    std::vector<std::pair<double, std::vector<double>>> out;
    for (double p : {5.0, 25.0, 50.0, 75.0, 95.0}) {
        watch_point();
        const uint64_t idx = std::min(to_index(std::round((p / 100.0) * (nf - 1.0))), n - 1);
        const double target = sorted[idx];
        uint64_t best = 0;
        double best_distance = std::fabs(finals[0] - target);
        for (uint64_t g = 1; g < n; ++g) {
            const double d = std::fabs(finals[g] - target);
            if (d < best_distance) {
                best = g;
                best_distance = d;
            }
        }
        const double* row = paths + best * width;
        out.emplace_back(p, std::vector<double>(row, row + width));
    }
    return out;
}

// Expected return, probability of loss, VaR and CVaR at 95% from the ascending final values.
void loss_figures(const std::vector<double>& sorted, double v0, bool any_nan, MonteCarloResult& out) {
    const uint64_t n = sorted.size();
    const double nf = static_cast<double>(n);
    double sum = 0.0;
    for (double f : sorted) sum += f;
    const double mean = sum / nf;
    out.expected_return = (mean / v0 + -1.0) * 100.0;
    uint64_t losses = 0;
    for (double f : sorted) losses += f < v0;
    out.probability_of_loss = static_cast<double>(losses) / nf;
    const uint64_t kv = std::min(to_index(std::round((nf - 1.0) * 0.05)), n - 1);
    const double q = sorted[kv];
    double tail_sum = 0.0;
    for (uint64_t i = 0; i <= kv; ++i) tail_sum += sorted[i];
    const double tail = tail_sum / static_cast<double>(kv + 1);
    const double var = ((v0 - q) / v0) * 100.0;
    const double cvar = ((v0 - tail) / v0) * 100.0;
    out.var_95 = var > 0.0 ? var : 0.0;
    out.cvar_95 = cvar > 0.0 ? cvar : 0.0;
    // A NaN final value is a failed simulation, not "no risk": the loss figures say so too. An
    // initial value of 0 has no loss to express in percent and keeps its 0s.
    if (any_nan) {
        out.probability_of_loss = std::numeric_limits<double>::quiet_NaN();
        if (v0 != 0.0) out.var_95 = out.cvar_95 = std::numeric_limits<double>::quiet_NaN();
    }
}

}  // namespace

Result<MonteCarloResult> simulate_monte_carlo(const MonteCarloInputs& in, WorkerPool& pool) {
    Moments moments = asset_moments(in.returns);
    TW_ASSIGN_OR_RETURN(auto factor, mc_correlation_factor(in.correlation));
    const uint64_t n = in.n_simulations, horizon = in.horizon_days;
    if (n == 0) return user_error("n_simulations must be >= 1");
    TW_TRY(check_path_memory(n, horizon));

    const Model model = build_model(in, factor, moments);
    std::unique_ptr<double[]> paths = simulate_paths(model, in.seed, n, horizon, pool);

    const uint64_t width = horizon + 1;
    std::vector<double> finals(n);
    bool any_nan = false;
    for (uint64_t g = 0; g < n; ++g) {
        finals[g] = paths[g * width + horizon];
        any_nan = any_nan || std::isnan(finals[g]);
    }
    std::vector<double> sorted = finals;
    mc_stable_sort(sorted);

    MonteCarloResult out;
    out.percentile_paths = percentile_paths(paths.get(), width, finals, sorted);
    paths.reset();
    loss_figures(sorted, in.initial_value, any_nan, out);
    out.final_values = std::move(sorted);
    return out;
}

}  // namespace tw
