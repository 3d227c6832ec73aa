#include "vyn/broker/session/inject_receipt.hpp"

#include <utility>

namespace vyn::broker {

bool InjectReceipt::start() {
    std::lock_guard lock(mu_);
    if (state_ != State::Queued) return false;
    state_ = State::Started;
    return true;
}

InjectReceipt::Settlement InjectReceipt::settle(bool landed, std::string reason, std::optional<std::string> parked) {
    Settlement out;
    {
        std::lock_guard lock(mu_);
        if (state_ == State::HandedOver) {
            state_ = State::Settled;
            return {Settlement::Kind::HandedOver, row_};
        }
        if (state_ == State::Abandoned || state_ == State::Settled) return out;
        // The waiter cannot leave before the verdict is in, so what it answers
        // on is still there; the answer does not wait (the waiter answers
        // itself when it could not go at once).
        const bool answered = landed && answer_ && answer_();
        answer_ = nullptr;
        state_ = State::Settled;
        verdict_ = Verdict{landed, std::move(reason), answered, false, std::move(parked)};
        out.kind = Settlement::Kind::Waiter;
    }
    cv_.notify_all();
    return out;
}

InjectReceipt::Verdict InjectReceipt::wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline_, [&] { return state_ == State::Settled; })) {
        if (state_ == State::Started) {
            Verdict typing;
            typing.reason = "the terminal had not taken it all by the inject bound";
            typing.begun = true;
            return typing;
        }
        state_ = State::Abandoned;
        answer_ = nullptr;
        Verdict given_up;
        given_up.reason = "it was still queued behind other messages at the inject bound";
        return given_up;
    }
    return verdict_;
}

bool InjectReceipt::hand_over(std::int64_t row) {
    std::lock_guard lock(mu_);
    if (state_ != State::Started) return false;
    state_ = State::HandedOver;
    row_ = row;
    answer_ = nullptr;
    return true;
}

}  // namespace vyn::broker
