#pragma once
// Redeeming a knock code minted here, for a peer that presents it on a Redeem
// stream. The node redeeming is always the stream's proven peer. The whole
// redemption runs inside one locked update of knocks.json, with access.json's
// locked update inside it (knocks, then access), so two streams presenting one
// code get one "redeemed" and one "refused", and no arrival row is lost. A
// grant once written stands: no later failure undoes it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/brain/dispatch/dispatch.hpp"

namespace vyn::net::wire {
struct RedeemRecord;
struct RedeemReply;
}  // namespace vyn::net::wire

namespace vyn::brain::dispatch {

struct RedeemHooks {
    // Empty: redeem_notice_post.
    std::function<std::expected<void, std::string>(std::string_view target, std::string_view sender,
                                                   std::string_view hint_node)>
        knock_notice;
    std::function<void(std::string_view)> log;  // empty: standard error
};

// Tells `target` that `label` redeemed its invite code: a knock notice in
// this node's store, with the redeeming peer node as the hint and no coalesce
// key. The error is the notice's; the caller writes the
// KNOCK_NOTICE_UNPRODUCED line with it.
std::expected<void, std::string> redeem_notice_post(std::string_view target, std::string_view label,
                                                    std::string_view peer);

// The reply, or nothing (no reply for this record).
std::optional<net::wire::RedeemReply> knock_code_redeem(const net::wire::RedeemRecord& record,
                                                        std::string_view peer, std::uint64_t now_ms,
                                                        const RedeemHooks& hooks);

}  // namespace vyn::brain::dispatch
