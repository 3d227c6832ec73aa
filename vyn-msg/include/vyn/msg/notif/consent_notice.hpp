#pragma once
// The consent question of one capability request, as text and as a
// notification of kind "consent" from the asking agent. The person answers
// it, or runs the `vyn grant add` line it carries to allow for good.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vyn/msg/notif/knock_notice.hpp"
#include "vyn/msg/notif/notif_post.hpp"

namespace vyn::msg {

// " qual={}" for the question's first line; control characters escaped so
// the question keeps exactly one line break.
std::string consent_qual_fragment(std::string_view qualifier);
// " --qualifier {}" for the suggested command: anything but a plain word is
// single-quoted, so the line stays one argument whatever the qualifier holds.
std::string consent_qualifier_flag(std::string_view qualifier);

// "consent-needed cap={} agent={} node={}[ qual={}]\nallow always: `vyn grant
// add {} {}[ --qualifier {}]` — or answer once / dismiss to deny"
std::string consent_text(const EscalationAsk& ask);

// What the post needs besides the ask: the opened store and epoch counter,
// this node's id as origin, the subnet chosen, who may see it, and the time.
struct ConsentNoticeContext {
    store::Database* db = nullptr;
    store::EpochCounter* epoch = nullptr;
    std::string origin;
    std::string subnet;
    NotifAudience audience;
    std::filesystem::path endpoint_root;
    std::uint64_t now_ms = 0;
    NotifHooks hooks;
};

// Posts the question (kind "consent", sender the ask's agent) with notif_post_simple.
NotifOutcome<NotifPosted> consent_notice_post(const ConsentNoticeContext& ctx, const EscalationAsk& ask);

}  // namespace vyn::msg
