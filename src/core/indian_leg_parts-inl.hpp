// The Indian schedule's parts of a fill, for the lane type `FeeLanes` and its mask `FeeMask`.
// Included by core/fees.hpp once per lane type, the four-lane form in the region built for AVX2:
// one formula for every width. Code only, no #include (see core/lane_builds.hpp).

// The six parts of a fill of |notional| on the side `buy`, without branches.
[[gnu::always_inline]] inline IndianLegParts<FeeLanes> indian_leg_parts(const IndianSchedule& r, FeeMask buy,
                                                                         FeeLanes notional) {
    const FeeLanes n = lanes::magnitude(notional);
    IndianLegParts<FeeLanes> c;
    switch (r.brokerage) {
        case BrokerageKind::None:
            c.brokerage = lanes::constant<FeeLanes>(0.0);
            break;
        case BrokerageKind::Capped:
            // A NaN notional stays NaN instead of turning into the cap.
            c.brokerage = lanes::at_most(r.brokerage_rate * n, kBrokerageCap);
            break;
        case BrokerageKind::Flat:
            c.brokerage = lanes::constant<FeeLanes>(kFlatBrokerage);
            break;
    }
    c.stt = lanes::keep_if(lanes::applies_on_side(buy, r.stt_on_buy, r.stt_on_sell), r.stt_rate * n);
    c.exchange_txn = r.exchange_txn_rate * n;
    c.sebi_fee = kSebiRate * n;
    c.stamp_duty = lanes::keep_if(buy, r.stamp_rate * n);
    c.gst = kGstRate * (c.brokerage + c.exchange_txn + c.sebi_fee);
    return c;
}

// Summed stt, brokerage, exchange_txn, sebi_fee, stamp_duty, gst.
[[gnu::always_inline]] inline FeeLanes indian_leg_total(const IndianLegParts<FeeLanes>& c) {
    return c.stt + c.brokerage + c.exchange_txn + c.sebi_fee + c.stamp_duty + c.gst;
}
