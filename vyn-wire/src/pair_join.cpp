/*
 * Puts the outcome of a pairing join into a reply that holds a full sentence and, for a failure, a
 * fixed class word. pair_join_failed takes both from one PairJoinError, so they describe the same
 * kind. A success carries neither class nor wait.
 */
#include "vyn/wire/pair_join.hpp"

#include <fmt/format.h>

#include "vyn/wire/net_records.hpp"

namespace vyn::wire {

std::string PairJoinError::text() const {
    // The role of detail changes with the kind: a suffix for NoSeedHolder, the subnet's name for
    // UnknownSubnet, the entire text for Other.
    switch (kind) {
        case Kind::NoSeedHolder:
            return "no seed-holder found: " + detail;
        case Kind::WrongCode:
            return "pairing confirmation failed (wrong code?)";
        case Kind::RateLimited:
            // Without a wait the member is busy with someone else's ceremony.
            if (!retry_after_secs) return "responder busy with another ceremony";
            return fmt::format("rate-limited — retry in {}s", *retry_after_secs);
        case Kind::UnknownSubnet:
            return fmt::format("responder holds no subnet '{}'", detail);
        case Kind::ClockSkew:
            return "TOTP step rejected — check this machine's clock";
        case Kind::ExpiredCode:
            return "pairing confirmation failed (the code has expired)";
        case Kind::Other:
            return detail;
    }
    return detail;
}

std::string_view pair_join_class_word(PairJoinError::Kind kind) {
    using K = PairJoinError::Kind;
    switch (kind) {
        case K::NoSeedHolder:
            return "no-seed-holder";
        case K::WrongCode:
            return "wrong-code";
        case K::RateLimited:
            return "rate-limited";
        case K::UnknownSubnet:
            return "unknown-subnet";
        case K::ClockSkew:
            return "clock-skew";
        case K::Other:
            return "other";
        case K::ExpiredCode:
            return "expired-code";
    }
    return "other";
}

PairJoinReply pair_join_succeeded(std::string_view subnet) {
    return PairJoinReply{true, std::nullopt, std::nullopt, fmt::format("joined subnet '{}'", subnet)};
}

PairJoinReply pair_join_failed(const PairJoinError& failure) {
    std::optional<std::uint64_t> wait;
    // The wait is passed on for RateLimited alone, so a value left in another kind does not reach
    // the reply. A rate limit without a wait leaves it empty.
    if (failure.kind == PairJoinError::Kind::RateLimited) wait = failure.retry_after_secs;
    return PairJoinReply{false, std::string(pair_join_class_word(failure.kind)), wait, failure.text()};
}

}  // namespace vyn::wire
