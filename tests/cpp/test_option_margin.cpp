// The option-portfolio margin on hand-built groups: each group's requirement and every short's share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "run/option_margin.hpp"

using namespace tw;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A row of a group; the table's loop gives it its instrument and position id.
OptionRow row(OptionRight right, int8_t direction, double strike, double size, double entry, double span = 0.1,
              double exposure = 0.0, double multiplier = 1.0) {
    return OptionRow{0, 0, strike, size, entry, multiplier, span, exposure, direction, right};
}
OptionRow call(int8_t direction, double strike, double size, double entry, double span = 0.1, double exposure = 0.0,
               double multiplier = 1.0) {
    return row(OptionRight::Call, direction, strike, size, entry, span, exposure, multiplier);
}
OptionRow put(int8_t direction, double strike, double size, double entry, double span = 0.1, double exposure = 0.0,
              double multiplier = 1.0) {
    return row(OptionRight::Put, direction, strike, size, entry, span, exposure, multiplier);
}

// Equal to 4 ulps, or both NaN.
void expect_same(double want, double got) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else {
        EXPECT_DOUBLE_EQ(got, want);
    }
}

}  // namespace

TEST(OptionMargin, GroupRequirementAndShares) {
    struct Case {
        const char* name;
        std::vector<OptionRow> rows;
        std::optional<double> requirement;  // none: a group of longs, which is not charged
        std::vector<double> shares;         // one per short, in row order
    };
    const Case cases[] = {
        // Notional 100 x 2 x 25 = 5000. Naked (calls 50 short, 0 long): span 0.1 x 5000 = 500, exposure
        // 0.02 x 5000 = 100; one row, so no premium credit: 600. All of it to the one short.
        {"naked call", {call(-1, 100.0, 2.0, 4.0, 0.1, 0.02, 25.0)}, 600.0, {600.0}},
        // Short 100 call covered by a long 90 call (quantity 50 each). Scenarios 100, 90, 0, 201:
        // payoffs 500, 0, 0, 500, worst 0, so loss 0 and the charge is 0. Exposure 0.02 x 5000 = 100;
        // credit 4 x 50 - 12 x 50 = -400, so 0 + 100 + 400 = 500 (floor max(0 + 400, 0) = 400).
        {"covered call",
         {call(-1, 100.0, 1.0, 4.0, 0.1, 0.02, 50.0), call(1, 90.0, 1.0, 12.0, 0.1, 0.02, 50.0)},
         500.0,
         {500.0}},
        // Put spread, quantity 20 each. Scenarios 100, 90, 0, 201: payoffs 0, -10 x 20 = -200,
        // -100 x 20 + 90 x 20 = -200, 0; loss 200. Covered: charge 200, exposure 0.05 x 2000 = 100,
        // credit 5 x 20 - 2 x 20 = 60: 200 + 100 - 60 = 240 (floor 200 - 60 = 140).
        {"put vertical",
         {put(-1, 100.0, 2.0, 5.0, 0.1, 0.05, 10.0), put(1, 90.0, 2.0, 2.0, 0.1, 0.05, 10.0)},
         240.0,
         {240.0}},
        // Short 100 call, long 110 call. Scenarios 100, 110, 0, 221: payoffs 0, -10, 0, -121 + 111 = -10;
        // loss 10. Covered: charge 10, no exposure, credit 5 - 2 = 3: 7.
        {"call vertical", {call(-1, 100.0, 1.0, 5.0), call(1, 110.0, 1.0, 2.0)}, 7.0, {7.0}},
        // Two calls short, one long: naked, so the worst loss (at 201: -202 + 106 = -96) is not used.
        // Span 0.1 x 200 = 20, exposure 0.05 x 200 = 10, credit 5 x 2 - 8 x 1 = 2: 28.
        {"ratio spread", {call(-1, 100.0, 2.0, 5.0, 0.1, 0.05), call(1, 95.0, 1.0, 8.0, 0.1, 0.05)}, 28.0, {28.0}},
        // Naked puts: the highest span rate (0.2) on the largest short notional (50 x 4 = 200) = 40;
        // credit 1 x 4 + 2 x 1 = 6: 34. Weights 200 x 0.2 = 40 and 100 x 0.1 = 10: 34 x 40 / 50 = 27.2,
        // 34 x 10 / 50 = 6.8.
        {"two naked puts", {put(-1, 50.0, 4.0, 1.0, 0.2), put(-1, 100.0, 1.0, 2.0, 0.1)}, 34.0, {27.2, 6.8}},
        // Naked puts of equal notional (100 x 1 x 1, 50 x 1 x 2): span 0.1 x 100 = 10, exposure
        // 0.1 x 100 = 10, no credit: 20. Only the second's exposure rate weighs: 100 x 0.1 = 10 and
        // 100 x (0.1 + 0.1) = 20.
        {"exposure in the weights",
         {put(-1, 100.0, 1.0, 0.0), put(-1, 50.0, 1.0, 0.0, 0.1, 0.1, 2.0)},
         20.0,
         {20.0 * 10.0 / 30.0, 20.0 * 20.0 / 30.0}},
        // Long 80 put, short 90 put, short 110 call, long 115 call. Scenarios 80, 90, 110, 115, 0, 231:
        // payoffs -10, 0, 0, -5, 80 - 90 = -10, -121 + 116 = -5; loss 10. Covered on both sides:
        // credit 3 + 3 - 1 - 1 = 4: 6. Weights 90 x 0.1 = 9 and 110 x 0.1 = 11: 6 x 9 / 20 = 2.7,
        // 6 x 11 / 20 = 3.3.
        {"condor",
         {put(1, 80.0, 1.0, 1.0), put(-1, 90.0, 1.0, 3.0), call(-1, 110.0, 1.0, 3.0), call(1, 115.0, 1.0, 1.0)},
         6.0,
         {2.7, 3.3}},
        // The same condor, quantity 2 x 5 = 10 each, spans 0.3 and 0.1 and exposure 0.05 on the shorts:
        // loss 10 x 10 = 100, exposure 0.05 x 900 + 0.05 x 1100 = 100, credit (3 + 3 - 1 - 1) x 10 = 40:
        // 160. Weights 900 x 0.35 = 315 and 1100 x 0.15 = 165: 160 x 315 / 480 = 105, 160 x 165 / 480 = 55.
        {"condor with a multiplier",
         {put(1, 80.0, 2.0, 1.0, 0.1, 0.0, 5.0), put(-1, 90.0, 2.0, 3.0, 0.3, 0.05, 5.0),
          call(-1, 110.0, 2.0, 3.0, 0.1, 0.05, 5.0), call(1, 115.0, 2.0, 1.0, 0.1, 0.0, 5.0)},
         160.0,
         {105.0, 55.0}},
        // Shorts struck at 0 weigh 0 x (0.1 + 0) = 0. Scenarios 0, 0, 5, 0, 11: payoffs 0, 0,
        // -5 - 15 = -20, 0, -11 - 33 + 24 = -20; loss 20. Covered (4 short, 4 long): credit
        // 2 + 6 - 4 = 4: 16, split evenly over the two shorts, not by size: 8 and 8.
        {"zero weights",
         {call(-1, 0.0, 1.0, 2.0), call(-1, 0.0, 3.0, 2.0), call(1, 5.0, 4.0, 1.0)},
         16.0,
         {8.0, 8.0}},
        // A long call struck at NaN makes every payoff NaN, which never wins the worst: loss 0. The
        // put is naked: 0.1 x 100 = 10, credit 4 - 1 = 3: 7.
        {"NaN strike on a long", {put(-1, 100.0, 1.0, 4.0), call(1, kNaN, 1.0, 1.0)}, 7.0, {7.0}},
        // A short struck at NaN: the largest notional is still 100 (0.1 x 100 = 10), but its
        // exposure NaN x 0 is NaN, and so is the requirement; its weight is NaN too, so an even split
        // of NaN.
        {"NaN strike on a short", {call(-1, kNaN, 1.0, 2.0), put(-1, 100.0, 1.0, 3.0)}, kNaN, {kNaN, kNaN}},
        // No short: nothing is charged.
        {"longs only", {call(1, 100.0, 1.0, 5.0), put(1, 90.0, 1.0, 2.0)}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OptionRow> rows = c.rows;
        for (size_t k = 0; k < rows.size(); ++k) {
            rows[k].instrument = k;
            rows[k].position_id = 10 + k;
        }
        if (c.requirement) expect_same(*c.requirement, option_group_requirement(rows));
        OptionGroups groups;
        groups[OptionGroupKey{"NIFTY", 1000}] = rows;
        const std::vector<OptionMarginShare> shares = option_margin_shares(groups);
        ASSERT_EQ(shares.size(), c.shares.size());
        size_t next = 0;
        for (const OptionRow& r : rows) {
            if (!r.is_short()) continue;
            EXPECT_EQ(shares[next].instrument, r.instrument);
            EXPECT_EQ(shares[next].position_id, r.position_id);
            expect_same(c.shares[next], shares[next].amount);
            next += 1;
        }
    }
}

TEST(OptionMargin, GroupsByUnderlyingAndExpiryInKeyOrder) {
    InstrumentSpec spec;
    spec.symbol = "OWN";
    spec.expiration_ns = 1000;
    EXPECT_EQ(option_group_key(spec, InstrumentKind::Option{100.0, OptionRight::Call, std::string("NIFTY"), false}),
              (OptionGroupKey{"NIFTY", 1000}));
    spec.expiration_ns = std::nullopt;
    EXPECT_EQ(option_group_key(spec, InstrumentKind::Option{100.0, OptionRight::Call, std::nullopt, false}),
              (OptionGroupKey{"OWN", std::nullopt}));

    // Each group is charged on its own: the short 100 call is not covered by the long 90 call of
    // another expiry (naked: 0.1 x 100 = 10), nor the short 100 put of "BANK" 500 by the long 100
    // put of "BANK" without an expiry (naked: 0.1 x 100 = 10). Shares come group by group in key
    // order: "BANK" without an expiry (no expiry sorts first), then "BANK" 500, then "NIFTY".
    auto at = [](OptionRow r, size_t instrument, uint64_t id) {
        r.instrument = instrument;
        r.position_id = id;
        return r;
    };
    OptionGroups groups;
    groups[OptionGroupKey{"NIFTY", 1000}] = {at(call(-1, 100.0, 1.0, 0.0), 0, 1)};
    groups[OptionGroupKey{"NIFTY", 2000}] = {at(call(1, 90.0, 1.0, 0.0), 1, 2)};
    groups[OptionGroupKey{"BANK", 500}] = {at(put(-1, 100.0, 1.0, 0.0), 2, 3)};
    groups[OptionGroupKey{"BANK", std::nullopt}] = {at(put(-1, 50.0, 2.0, 0.0, 0.2), 3, 4),
                                                     at(put(1, 100.0, 1.0, 0.0), 4, 5)};
    const std::vector<OptionMarginShare> shares = option_margin_shares(groups);
    ASSERT_EQ(shares.size(), 3u);
    // "BANK", no expiry: short puts 2 > long 1, naked: 0.2 x (50 x 2) = 20.
    EXPECT_EQ(shares[0].instrument, 3u);
    EXPECT_EQ(shares[0].position_id, 4u);
    EXPECT_DOUBLE_EQ(shares[0].amount, 20.0);
    EXPECT_EQ(shares[1].instrument, 2u);
    EXPECT_EQ(shares[1].position_id, 3u);
    EXPECT_DOUBLE_EQ(shares[1].amount, 10.0);
    EXPECT_EQ(shares[2].instrument, 0u);
    EXPECT_EQ(shares[2].position_id, 1u);
    EXPECT_DOUBLE_EQ(shares[2].amount, 10.0);
}
