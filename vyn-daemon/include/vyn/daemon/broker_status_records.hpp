/*
 * Pairs plain reply structs with the field tables that carry them as JSON records. Each struct in
 * vyn::daemon has a Codec specialization in vyn::proto, whose tuple ties a key to a member pointer
 * and two policies, one for a value being written and one for a key that is missing. A member
 * added to a struct stays off the wire until its table names it too.
 */
#pragma once
// Records of the broker's answers about itself: its network host, its image, the
// coordinator (brain) image and the stall-eviction counters.

#include <cstdint>
#include <optional>
#include <string>

#include "vyn/proto/record_codec.hpp"

namespace vyn::daemon {

// The program's version text, which the broker reports as its image.
inline constexpr std::string_view broker_version = "0.70.0";

// NetHost::status() returns this by value, so it is a snapshot and the counts do not follow the
// host afterwards.
struct NetStatusReply {
    bool enabled = false;
    std::optional<std::string> node_id_hex;
    proto::Json addr;  // null when net-less or not writable as JSON
    std::uint64_t conn_count = 0;
    std::uint64_t streams_held = 0;
    std::uint64_t stream_seats = 0;
};

struct BrokerImageReply {
    std::string version;
    std::optional<std::uint32_t> supervisor_pid;
    std::optional<std::uint32_t> broker_pid;
};

// Generation 0 is a real value, not a mark for none: the broker's process-wide counter holds
// generation + 1, so 0 is kept there as 1.
struct CoordinatorImageAnnounce {
    std::string version;
    std::uint64_t generation = 0;
};

struct CoordinatorImageAnnounceReply {
    bool accepted = false;
};

struct CoordinatorImageReply {
    std::optional<std::string> version;
};

// Carries the same pair as stall_counters(); last_ms is a wall-clock time, not a duration.
struct StallEvictsReply {
    std::uint64_t count = 0;
    std::uint64_t last_ms = 0;  // 0 when there was none
};

}  // namespace vyn::daemon

namespace vyn::proto {

template <>
struct Codec<daemon::NetStatusReply> {
    using R = daemon::NetStatusReply;
    // Only enabled is required, so a record without it is no valid status, while the other keys
    // may be absent.
    static constexpr auto fields = std::tuple{
        proto::field("enabled", &R::enabled, always, required),
        proto::field("node_id_hex", &R::node_id_hex, omitted, default_none),
        proto::field("addr", &R::addr, always, default_empty),
        proto::field("conn_count", &R::conn_count, always, default_empty),
        proto::field("streams_held", &R::streams_held, always, default_empty),
        proto::field("stream_seats", &R::stream_seats, always, default_empty),
    };
};

template <>
struct Codec<daemon::BrokerImageReply> {
    using R = daemon::BrokerImageReply;
    // Unlike node_id_hex above, an unset pid keeps its key and is written as null.
    static constexpr auto fields = std::tuple{
        proto::field("version", &R::version, always, default_empty),
        proto::field("supervisor_pid", &R::supervisor_pid, null_when_none, default_none),
        proto::field("broker_pid", &R::broker_pid, null_when_none, default_none),
    };
};

template <>
struct Codec<daemon::CoordinatorImageAnnounce> {
    using R = daemon::CoordinatorImageAnnounce;
    static constexpr auto fields = std::tuple{
        proto::field("version", &R::version, always, default_empty),
        proto::field("generation", &R::generation, always, default_empty),
    };
};

template <>
struct Codec<daemon::CoordinatorImageAnnounceReply> {
    using R = daemon::CoordinatorImageAnnounceReply;
    static constexpr auto fields = std::tuple{proto::field("accepted", &R::accepted, always, default_empty)};
};

template <>
struct Codec<daemon::CoordinatorImageReply> {
    using R = daemon::CoordinatorImageReply;
    // A null version tells the asker that no coordinator image is known, which an empty string
    // would blur.
    static constexpr auto fields =
        std::tuple{proto::field("version", &R::version, null_when_none, default_none)};
};

template <>
struct Codec<daemon::StallEvictsReply> {
    using R = daemon::StallEvictsReply;
    static constexpr auto fields = std::tuple{
        proto::field("count", &R::count, always, default_empty),
        proto::field("last_ms", &R::last_ms, always, default_empty),
    };
};

}  // namespace vyn::proto
