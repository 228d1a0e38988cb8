// The account-type words, the fill price basis, and the order store with its working index.
#include "portfolio/state.hpp"

#include <algorithm>
#include <utility>

namespace tw {

namespace {
constexpr WordRows<AccountKind::Code> kAccountTypes = {{AccountKind::Code::Cash, "cash"},
                                                       {AccountKind::Code::Margin, "margin"}};
}  // namespace

// Matching is exact, and a refused word is shown quoted after the message text.
constinit const EnumWords<AccountKind::Code> kAccountTypeWords{
    {"account type", kAccountTypes}, Match::Exact,
    RefuseWith{"account_type must be 'cash' or 'margin', got ", Shown::Quoted}};

double fill_price_basis(PriceBasis basis, const BarInput& bar) {
    return basis == PriceBasis::Open ? bar.open : bar.close;
}

void OrderStore::push_back(OrderRecord order) {
    // Once an id is not greater than the previous one (e.g. 7 after 7), ascending_ stays false for
    // good. That turns off both the by-position and the binary-search look-ups.
    if (!orders_.empty() && !(order.order_id > orders_.back().order_id)) ascending_ = false;
    // The new order's position is the store size before the push, so it is recorded first.
    working_.push_back(orders_.size());
    orders_.push_back(std::move(order));
}

const OrderRecord* OrderStore::find(uint64_t order_id) const {
    if (orders_.empty()) return nullptr;
    const uint64_t first = orders_.front().order_id;
    // Consecutive ids sit at position id - first: with first 10, id 13 gives position 3. The id >=
    // first test keeps the unsigned subtraction from wrapping.
    if (order_id >= first && order_id - first < orders_.size()) {
        const OrderRecord& at = orders_[order_id - first];
        if (at.order_id == order_id && ascending_) return &at;
    }
    if (ascending_) {
        // Ids are strictly ascending here, so a lower_bound hit is the only order with that id.
        const auto it = std::lower_bound(orders_.begin(), orders_.end(), order_id,
                                         [](const OrderRecord& o, uint64_t id) { return o.order_id < id; });
        return it != orders_.end() && it->order_id == order_id ? &*it : nullptr;
    }
    for (const auto& o : orders_) {
        if (o.order_id == order_id) return &o;
    }
    return nullptr;
}

OrderRecord* OrderStore::find(uint64_t order_id) {
    return const_cast<OrderRecord*>(std::as_const(*this).find(order_id));
}

const std::vector<size_t>& OrderStore::maybe_working() const {
    size_t keep = 0;
    // Compacts in place, keeping submission order and dropping finished orders. working_ is
    // mutable, so this const call can shrink it.
    for (size_t pos : working_) {
        if (order_status_live(orders_[pos].status)) working_[keep++] = pos;
    }
    working_.resize(keep);
    return working_;
}

WorkingOrderPositions::WorkingOrderPositions(const OrderStore& orders) {
    const std::vector<size_t>& working = orders.maybe_working();
    n_ = working.size();
    size_t* dst = inline_.data();
    // Up to 16 positions fit in the inline array; more go to the heap vector, which begin() picks
    // by the same test.
    if (n_ > inline_.size()) {
        heap_.resize(n_);
        dst = heap_.data();
    }
    std::copy(working.begin(), working.end(), dst);
}

OrderRecord* EngineState::find_order(uint64_t order_id) { return orders.find(order_id); }

const OrderRecord* EngineState::find_order(uint64_t order_id) const { return orders.find(order_id); }

}  // namespace tw
