// ADX's interleaved loop, two bars a step. Compiled once for the baseline and once for AVX2 by
// core/lane_builds.hpp (code only: strength.cpp includes what it uses); the AVX2 build is the
// same operations in three-operand forms with fewer register copies, so the same values.

// Bars i and i + 1 side by side (lane 0, lane 1): what MovementReader gives for each, the same
// comparisons and selects done as masks.
struct MovementPair {
    Lanes2 plus_dm, minus_dm, tr;
};

// max_ignoring_nan lane by lane: keep_better is `a > b ? a : b`, and a NaN b gives a.
inline Lanes2 max_ignoring_nan2(Lanes2 a, Lanes2 b) { return lanes::select(b != b, a, lanes::keep_better<true>(a, b)); }

inline MovementPair movement_pair(const double* high, const double* low, const double* close, size_t i) {
    const Lanes2 h = lanes::load<Lanes2>(high + i), l = lanes::load<Lanes2>(low + i);
    const Lanes2 prev_h = lanes::load<Lanes2>(high + i - 1), prev_l = lanes::load<Lanes2>(low + i - 1);
    const Lanes2 prev_c = lanes::load<Lanes2>(close + i - 1);
    const Lanes2 up = h - prev_h, down = prev_l - l;
    const Lanes2 plus = lanes::keep_if(up > down, up), minus = lanes::keep_if(down > up, down);
    return {lanes::where_positive(up, plus), lanes::where_positive(down, minus),
            max_ignoring_nan2(max_ignoring_nan2(h - l, lanes::magnitude(h - prev_c)), lanes::magnitude(l - prev_c))};
}

// The ADX of bars i .. on, two bars per step; needs n - i >= 4. Returns the first bar not
// written, with `sums` and `v` as they stand after the bar before it.
//
// Three chains of dependent arithmetic run through the loop, each with one division by the period
// per bar: the directional sums (one pair of lanes), the true-range sum and the ADX. The last two
// use one lane of their divisions; the other lane carries one of the divisions that are off the
// chains (-DI beside the true-range sum, the next bar's DX beside the ADX), and +DI of two bars is
// one more division. Seven quotients a bar in three and a half divider passes instead of four and
// a half, so the off-chain divisions no longer hold up the chains. The ADX runs four bars behind
// the sums so that the quotients it carries are ready when it needs them. Every value is the same
// operation on the same operands as in the plain loop (a lane of a scalar _sd operation keeps the
// other lane of its first operand; `pm1 * v` is `v * pm1`, multiplication commutes exactly).
// The lane vocabulary has no such one-lane operation, nor a pick of lane 1 and lane 0 from two
// vectors, so those few stay SSE2 intrinsics: the two lanes carry different chains, and one
// instruction for both is the point of the interleaving.
[[gnu::flatten]] size_t adx_interleaved(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                              size_t i, uint64_t period, WilderSums& sums, double& v, double* out) {
    const size_t n = close.size();
    const double pd = static_cast<double>(period);
    const double pm1 = static_cast<double>(period - 1);
    const Lanes2 pd2 = lanes::constant<Lanes2>(pd), pm2 = lanes::constant<Lanes2>(pm1);

    // Four bars of sums ahead of the ADX.
    MovementReader bars(high, low, close, i);
    WilderSums at[4];
    for (WilderSums& s : at) {
        sums.roll(bars.next(i++), pd2, pd);
        s = sums;
    }
    // The state the loop starts from at bar i (s_k: the sums after bar k).
    Lanes2 dm = at[3].dm, dm_before = at[2].dm;   // s_{i-1}, s_{i-2} directional sums
    Lanes2 tr = {at[3].tr, at[2].dm[1] * 100.0};  // (tr sum s_{i-1}, -DI numerator of bar i-2)
    Lanes2 tr_div = {pd, at[2].tr};               // (p, -DI denominator of bar i-2)
    const Lanes2 dx3 = at[1].dx_fraction();
    Lanes2 adx = {v * pm1 + at[0].dx(), dx3[0]};  // (ADX numerator of bar i-4, DX numerator of bar i-3)
    Lanes2 adx_div = {pd, dx3[1]};

    // One bar of the sums; q = tr / tr_div, its lane 1 the -DI of two bars before.
    auto roll = [&](Lanes2 q, Lanes2 dm_move, Lanes2 tr_move) {
        const Lanes2 numerators = _mm_move_sd(dm * 100.0, tr);  // (tr sum, -DI numerator of this bar)
        tr_div = lanes::firsts(pd2, tr);
        tr = _mm_add_sd(_mm_sub_sd(numerators, q), tr_move);
        dm_before = dm;
        dm = (dm - dm / pd2) + dm_move;
    };
    // One bar of the ADX, written to `dest`; the DX of the next bar comes in the same division.
    auto adx_step = [&](double* dest, Lanes2 pm1_and_numerator, Lanes2 pd_and_denominator) {
        const Lanes2 r = adx / adx_div;  // (ADX, DX of the next bar)
        *dest = r[0];
        adx = _mm_add_sd(_mm_mul_sd(pm1_and_numerator, r), lanes::seconds(r, r));
        adx_div = pd_and_denominator;
    };

    for (; n - i >= 2; i += 2) {
        read_ahead(high.data(), i), read_ahead(low.data(), i), read_ahead(close.data(), i);
        write_ahead(out, i);
        const MovementPair m = movement_pair(high.data(), low.data(), close.data(), i);
        const Lanes2 tr_pair = _mm_shuffle_pd(tr_div, tr, 0b01);  // (s_{i-2}, s_{i-1}) true-range sums
        const Lanes2 plus_di = (lanes::firsts(dm_before, dm) * 100.0) / tr_pair;
        const Lanes2 q0 = tr / tr_div;
        roll(q0, lanes::firsts(m.plus_dm, m.minus_dm), m.tr);
        const Lanes2 q1 = tr / tr_div;
        roll(q1, lanes::seconds(m.plus_dm, m.minus_dm), lanes::seconds(m.tr, m.tr));
        const Lanes2 minus_di = lanes::seconds(q0, q1);
        // The DX of bars i-2 and i-1 as fractions (0 / 1 where it is 0), see dx_fraction().
        const Lanes2 total = plus_di + minus_di;
        const Lanes2 zero = lanes::constant<Lanes2>(0.0);
        const Mask2 keep = lanes::both(tr_pair > zero, total > zero);
        const Lanes2 numerator = lanes::keep_if(keep, lanes::magnitude(plus_di - minus_di) * 100.0);
        const Lanes2 denominator = lanes::select(keep, total, lanes::constant<Lanes2>(1.0));
        adx_step(out + i - 4, lanes::firsts(pm2, numerator), lanes::firsts(pd2, denominator));
        adx_step(out + i - 3, lanes::seconds(pm2, numerator), lanes::seconds(pd2, denominator));
    }
    // The ADX of the last four bars.
    const Lanes2 r = adx / adx_div;
    out[i - 4] = r[0];
    out[i - 3] = v = (r[0] * pm1 + r[1]) / pd;
    out[i - 2] = v = (v * pm1 + WilderSums{dm_before, tr_div[1]}.dx()) / pd;
    sums = WilderSums{dm, tr[0]};
    out[i - 1] = v = (v * pm1 + sums.dx()) / pd;
    return i;
}

