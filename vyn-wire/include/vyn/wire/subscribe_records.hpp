#pragma once
// Records of watching or controlling a hosted session: the subscription and its
// answer, and the events only subscribers receive (size, eviction, displacement).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
    // The broker would take this controller's terminal ("hand-terminal"): only
    // for a binary controller on this node, which can pass it a descriptor.
    bool hand = false;
};

// The controller hands its terminal to the broker: the descriptor comes with
// the request's first byte. `next_seq` is the output the controller would
// write next; the broker takes the terminal only when nothing it sent the
// controller is still to be written, so that the two never write the screen
// at once. `hand_id` names this hand-over in its hand-back.
struct HandTerminalReq {
    std::uint64_t session_id = 0;
    std::uint64_t hand_id = 0;
    std::uint64_t next_seq = 0;
    // The bytes the controller judges itself (Base64): a key among them, and
    // what was typed after it, go back to it.
    std::string judged_b64;
    // The controller keeps its terminal's bracketed paste on whatever the
    // program asks: the broker switches it on again after output that
    // switched it off, as the controller would.
    bool paste_brackets = false;
};

// The controller wants its terminal back (a redraw of its own, a notice).
struct TakeBackReq {
    std::uint64_t session_id = 0;
    std::uint64_t hand_id = 0;
};

// Why a handed terminal came back.
enum class HandBackWhy {
    Refused,  // it was never taken: not the local binary controller, behind, no terminal
    Taken,    // the controller asked, or the broker needed it (a resize, the session's end)
    Key,      // a key the controller judges itself
    Backlog,  // more output waited than the terminal's bound
    Ended,    // the terminal failed or hung up
};

// The one answer to a hand-over, sent whenever it ends: the controller writes
// `output_b64` and takes `keys_b64` as typed, then goes on from the output
// after `last_seq` (none: no output went to the terminal).
struct HandedBackEvent {
    std::uint64_t session_id = 0;
    std::uint64_t hand_id = 0;
    HandBackWhy why = HandBackWhy::Taken;
    std::string output_b64;
    std::string keys_b64;
    std::optional<std::uint64_t> last_seq;
    // The program's input modes as the session's screen knows them after
    // the output up to `last_seq` (unset in a refusal): bracketed paste,
    // mouse reports and their SGR encoding, and the start of a mode sequence
    // that output ended in, which the next output finishes.
    bool bracketed_paste = false;
    bool mouse_tracking = false;
    bool mouse_sgr = false;
    std::string mode_tail;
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
        proto::field("hand", &R::hand, omitted, default_empty),
    };
};

template <>
struct EnumWords<wire::HandBackWhy> {
    using W = wire::HandBackWhy;
    static constexpr std::array words{
        std::pair{W::Refused, std::string_view("refused")},
        std::pair{W::Taken, std::string_view("taken")},
        std::pair{W::Key, std::string_view("key")},
        std::pair{W::Backlog, std::string_view("backlog")},
        std::pair{W::Ended, std::string_view("ended")},
    };
};

template <>
struct Codec<wire::HandTerminalReq> {
    using R = wire::HandTerminalReq;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("hand_id", &R::hand_id, always, required),
        proto::field("next_seq", &R::next_seq, always, required),
        proto::field("judged_b64", &R::judged_b64, always, default_empty),
        proto::field("paste_brackets", &R::paste_brackets, omitted, default_empty),
    };
};

template <>
struct Codec<wire::TakeBackReq> {
    using R = wire::TakeBackReq;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("hand_id", &R::hand_id, always, required),
    };
};

template <>
struct Codec<wire::HandedBackEvent> {
    using R = wire::HandedBackEvent;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("hand_id", &R::hand_id, always, required),
        proto::field("why", &R::why, always, required),
        proto::field("output_b64", &R::output_b64, always, default_empty),
        proto::field("keys_b64", &R::keys_b64, always, default_empty),
        proto::field("last_seq", &R::last_seq, omitted, default_none),
        proto::field("bracketed_paste", &R::bracketed_paste, omitted, default_empty),
        proto::field("mouse_tracking", &R::mouse_tracking, omitted, default_empty),
        proto::field("mouse_sgr", &R::mouse_sgr, omitted, default_empty),
        proto::field("mode_tail", &R::mode_tail, omitted, default_empty),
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
