#pragma once
// Records of watching or controlling a hosted session: the subscription and its
// answer, and the events only subscribers receive (size, eviction, displacement).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/proto/record_codec.hpp"
#include "vyn/wire/op_words.hpp"

namespace vyn::wire {

// Asks for live output only: nothing retained is replayed.
inline constexpr std::uint64_t live_only_from_seq = UINT64_MAX;
// More viewers than this are refused with `viewer_cap_reached`.
inline constexpr std::size_t max_viewers_per_session = 32;
// Frames a viewer may have pending before it is evicted.
inline constexpr std::size_t viewer_queue_frames = 256;
inline constexpr std::string_view viewer_cap_reached = "viewer cap reached";

struct SubscribeReq {
    std::uint64_t session_id = 0;
    std::uint64_t from_seq = 0;
    AttachIntent intent = default_attach_intent;
    // The subscribing party; two requests without one count as the same party.
    std::optional<std::string> by;
    // The party's lease generation; 0 when it keeps none.
    std::uint64_t gen = 0;
    // An admit ticket (or the bring-up code). A secret: never logged.
    std::optional<std::string> code;
    // The subscriber can host seal ceremonies.
    bool seal_ceremony = false;
    // The subscriber reads binary frames (binary_frame.hpp) and would send its
    // keys so: asked only by a reader that takes them. A broker that predates
    // them ignores the word and answers without it.
    bool binary = false;
};

// How one subscription came out. Written into its reply's own object, tagged by "role".
struct SubscribeOutcome {
    enum class Kind { Controller, Viewer, BusyControlled, TookControl } kind = Kind::Controller;
    // BusyControlled only: the controlling party's `by`, or a refusal text.
    std::string by;

    static SubscribeOutcome controller() { return {Kind::Controller, {}}; }
    static SubscribeOutcome viewer() { return {Kind::Viewer, {}}; }
    static SubscribeOutcome busy_controlled(std::string by) { return {Kind::BusyControlled, std::move(by)}; }
    static SubscribeOutcome took_control() { return {Kind::TookControl, {}}; }
    bool operator==(const SubscribeOutcome&) const = default;
};

// "controller", "viewer", "busy_controlled", "took_control".
std::string_view subscribe_role_word(SubscribeOutcome::Kind kind);
std::optional<SubscribeOutcome::Kind> subscribe_role_from_word(std::string_view word);

struct SubscribedReply {
    std::uint64_t session_id = 0;
    SubscribeOutcome outcome;
    // Only with a valid admit ticket and a controlling outcome; begins "taking its controls.".
    std::optional<std::string> note;
    // The broker sends this controller's live output as binary frames and takes
    // its keys so: only for a controller that asked. Without it both stay JSON.
    bool binary = false;
};

struct SizeEvent {
    std::uint64_t session_id = 0;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
};

// The evicted viewer's last frame for the session: it did not keep up.
struct ViewerEvictedEvent {
    std::uint64_t session_id = 0;
};

// The displaced controller's last frame for the session.
struct DisplacedEvent {
    std::uint64_t session_id = 0;
    // The taking party; empty when it gave none.
    std::string by;
};

struct UnsubscribeReq {
    std::uint64_t session_id = 0;
    // When given and not the controller's generation, only viewer membership ends:
    // a stale request cannot release a newer lease.
    std::optional<std::uint64_t> gen;
};

}  // namespace vyn::wire

namespace vyn::proto {

template <>
struct ValueCodec<wire::SubscribeOutcome> {
    static void write(Json& out, const wire::SubscribeOutcome& v) {
        out = Json::object();
        out["role"] = std::string(wire::subscribe_role_word(v.kind));
        if (v.kind == wire::SubscribeOutcome::Kind::BusyControlled) out["by"] = v.by;
    }

    // Reads from the whole reply object: the outcome's keys sit beside the reply's own.
    template <class J>
    static std::expected<wire::SubscribeOutcome, RecordError> read(const J& in) {
        auto role = in.find("role");
        if (role == in.end()) return std::unexpected(RecordError{RecordError::Kind::Missing, "role", {}});
        std::optional<wire::SubscribeOutcome::Kind> kind;
        if (role->is_string())
            kind = wire::subscribe_role_from_word(role->template get_ref<const typename J::string_t&>());
        if (!kind) {
            return std::unexpected(
                RecordError{RecordError::Kind::Invalid, "role",
                            "expected one of \"controller\", \"viewer\", \"busy_controlled\", "
                            "\"took_control\""});
        }
        wire::SubscribeOutcome out{*kind, {}};
        if (*kind == wire::SubscribeOutcome::Kind::BusyControlled) {
            auto by = in.find("by");
            if (by == in.end()) return std::unexpected(RecordError{RecordError::Kind::Missing, "by", {}});
            if (!by->is_string())
                return std::unexpected(RecordError{RecordError::Kind::Invalid, "by", "expected a string"});
            out.by = by->template get<std::string>();
        }
        return out;
    }
};

template <>
struct Codec<wire::SubscribeReq> {
    using R = wire::SubscribeReq;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("from_seq", &R::from_seq, always, required),
        proto::field("intent", &R::intent, always, proto::default_value(wire::default_attach_intent)),
        proto::field("by", &R::by, omitted, default_none),
        proto::field("gen", &R::gen, always, default_empty),
        proto::field("code", &R::code, omitted, default_none),
        proto::field("seal_ceremony", &R::seal_ceremony, omitted, default_empty),
        proto::field("binary", &R::binary, omitted, default_empty),
    };
};

template <>
struct Codec<wire::SubscribedReply> {
    using R = wire::SubscribedReply;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::flatten(&R::outcome),
        proto::field("note", &R::note, omitted, default_none),
        proto::field("binary", &R::binary, omitted, default_empty),
    };
};

template <>
struct Codec<wire::SizeEvent> {
    using R = wire::SizeEvent;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("rows", &R::rows, always, required),
        proto::field("cols", &R::cols, always, required),
    };
};

template <>
struct Codec<wire::ViewerEvictedEvent> {
    using R = wire::ViewerEvictedEvent;
    static constexpr auto fields = std::tuple{proto::field("session_id", &R::session_id, always, required)};
};

template <>
struct Codec<wire::DisplacedEvent> {
    using R = wire::DisplacedEvent;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("by", &R::by, always, required),
    };
};

template <>
struct Codec<wire::UnsubscribeReq> {
    using R = wire::UnsubscribeReq;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("gen", &R::gen, omitted, default_none),
    };
};

}  // namespace vyn::proto
