#include "vyn/hubs/digesthub/digest_link_answer.hpp"

#include "vyn/hubs/digesthub/digest_hub.hpp"

namespace vyn::hubs::digesthub {

net::xnode::DigestLinkAnswer digest_link_answer(std::string_view socket_name, std::string_view endpoint,
                                                std::optional<std::uint64_t> window_turns) {
    using K = net::xnode::DigestServeOutcome::Kind;
    live::digest::DigestOverride over;
    over.window_turns = window_turns;
    auto snapshot = digest_snapshot(socket_name, endpoint, over);
    if (!snapshot) {
        auto text = snapshot.error().text();
        return {net::digestpull::digest_pull_fail_reply(text), {K::Failed, {}, 0, text}};
    }
    if (!*snapshot)
        return {net::digestpull::digest_pull_no_digest_reply(), {K::NoDigest, std::string(endpoint), 0, {}}};
    const auto turns = (*snapshot)->digest.turns.size();
    net::digestpull::SnapshotPayload payload{std::move((*snapshot)->digest), (*snapshot)->version};
    return {net::digestpull::digest_pull_ok_reply(payload), {K::Ok, std::string(endpoint), turns, {}}};
}

}  // namespace vyn::hubs::digesthub
