// Bollinger's bands around the middle line, eight windows at a time. Compiled once for the
// baseline and once for AVX2 by core/lane_builds.hpp (code only: volatility.cpp includes what it
// uses); the AVX2 build holds the eight windows in two registers, with the same values.

// upper/lower = middle +- sqrt(squared deviations / p) * k for every window from p - 1. Eight
// windows side by side: each lane sums its own window from the oldest value, one addition at a
// time, so every lane's result equals squared_deviations(). A NaN middle gives NaN bands. Groups of
// four are read with memcpy, not lanes::load<Lanes4>: that one is built for AVX2, and the baseline
// build of this loop may not call it (there a Lanes4 is held as two 16-byte halves).
[[gnu::flatten]] void bands_around(const double* x, size_t n, size_t p, double k, const double* mid, double* upper, double* lower) {
    const double pd = static_cast<double>(p);
    auto finish = [&](size_t i, Lanes2 acc) {
        const Lanes2 m = lanes::load<Lanes2>(mid + i);
        const Lanes2 w = lanes::sqrt(acc / pd) * k;
        lanes::store(upper + i, m + w);
        lanes::store(lower + i, m - w);
    };
    size_t i = p - 1;
    for (; n - i >= 8; i += 8) {
        read_ahead(x, i), read_ahead(mid, i), write_ahead(upper, i), write_ahead(lower, i);
        Lanes4 m0, m1, a0 = {}, a1 = {};
        std::memcpy(&m0, mid + i, sizeof m0);
        std::memcpy(&m1, mid + i + 4, sizeof m1);
        const double* w = x + (i + 1 - p);
        for (size_t j = 0; j < p; ++j) {
            Lanes4 d0, d1;
            std::memcpy(&d0, w + j, sizeof d0);
            std::memcpy(&d1, w + j + 4, sizeof d1);
            d0 -= m0;
            d1 -= m1;
            a0 += d0 * d0;
            a1 += d1 * d1;
        }
        finish(i, Lanes2{a0[0], a0[1]});
        finish(i + 2, Lanes2{a0[2], a0[3]});
        finish(i + 4, Lanes2{a1[0], a1[1]});
        finish(i + 6, Lanes2{a1[2], a1[3]});
    }
    for (; i < n; ++i) {
        const double w = std::sqrt(squared_deviations(x, i, p, mid[i]) / pd) * k;
        upper[i] = mid[i] + w;
        lower[i] = mid[i] - w;
    }
}
