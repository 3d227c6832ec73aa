#pragma once
// Records of bringing the engine room up ("bring-up" → "brought-up") and of
// restarting the brain in place ("brain-restart" → "brain-restarted"), with the
// outcome words and the sentences the broker answers with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/proto/record_codec.hpp"

namespace vyn::wire {

struct BringUpReq {
    std::string endpoint;
    // The code the person gave; a secret, never logged.
    std::optional<std::string> code;
};

struct BroughtUpReply {
    std::string outcome;  // one of the bring_up_* words below
    std::string detail;
    // The session to attach to; 0 when refused.
    std::uint64_t session_id = 0;
    // Only with "admitted": a one-time ticket, honoured for 30 seconds.
    std::optional<std::string> admit;
};

struct BrainRestarted {
    // The broker held the brain supervisor and raised its restart request.
    bool honored = false;
};

inline constexpr std::string_view bring_up_refused = "refused";
inline constexpr std::string_view bring_up_already_live = "already-live";
inline constexpr std::string_view bring_up_admitted = "admitted";

// How long the broker waits for the engine room's session to appear, and how
// often it looks.
inline constexpr std::uint32_t bring_up_wait_secs = 30;
inline constexpr std::uint32_t bring_up_poll_ms = 50;

// The details, one per row of the outcome table.
std::string bring_up_entrance_detail(std::string_view endpoint);
inline constexpr std::string_view bring_up_already_live_detail =
    "the engine room is already up on this node; attaching to it.";
inline constexpr std::string_view bring_up_record_vanished_detail =
    "the engine-room record vanished between the gate and the spawn — nothing was started.";
std::string bring_up_adapter_not_harness_detail(std::string_view adapter);
inline constexpr std::string_view bring_up_admitted_detail = "the engine room is up.";
std::string bring_up_not_up_detail(std::string_view adapter, std::uint32_t seconds = bring_up_wait_secs);

// The client's failure when the broker answered "error": it predates the word.
std::string bring_up_unknown_verb_text(std::string_view message);

}  // namespace vyn::wire

namespace vyn::proto {

template <>
struct Codec<wire::BringUpReq> {
    using R = wire::BringUpReq;
    static constexpr auto fields = std::tuple{
        proto::field("endpoint", &R::endpoint, always, required),
        proto::field("code", &R::code, omitted, default_none),
    };
};

template <>
struct Codec<wire::BroughtUpReply> {
    using R = wire::BroughtUpReply;
    static constexpr auto fields = std::tuple{
        proto::field("outcome", &R::outcome, always, required),
        proto::field("detail", &R::detail, always, default_empty),
        proto::field("session_id", &R::session_id, always, default_empty),
        proto::field("admit", &R::admit, omitted, default_none),
    };
};

template <>
struct Codec<wire::BrainRestarted> {
    using R = wire::BrainRestarted;
    static constexpr auto fields = std::tuple{proto::field("honored", &R::honored, always, default_empty)};
};

}  // namespace vyn::proto
