#pragma once
// Records that drive a hosted session and follow it: input, resize, kill and
// teardown requests; output, exit and input confirmations. (The "error" answer
// is `ErrorEvent`, beside the frames.)

#include <cstdint>
#include <optional>
#include <string>

#include "vyn/proto/record_codec.hpp"
#include "vyn/wire/op_words.hpp"

namespace vyn::wire {

struct InputReq {
    std::uint64_t session_id = 0;
    std::string data_b64;
    // With an op id the input is applied at most once per (session, op id, minter).
    std::optional<std::uint64_t> op_id;
    // A missing minter counts as "legacy"; "rc" makes the input controller-exclusive.
    std::optional<Minter> minter;
    // Ask for "applied"; meaningful only with an op id.
    bool ack = true;
};

struct ResizeReq {
    std::uint64_t session_id = 0;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
};

// Read by the broker; no component writes it.
struct KillReq {
    std::uint64_t session_id = 0;
};

struct TeardownReq {
    std::optional<std::uint64_t> session_id;
    std::optional<std::string> endpoint;
};

struct OutputEvent {
    std::uint64_t session_id = 0;
    // The chunk's number; a repaint carries the number of the latest chunk it covers.
    std::uint64_t seq = 0;
    std::string data_b64;
    // A repaint of the whole screen rather than new output.
    bool sync = false;
};

struct ExitEvent {
    std::uint64_t session_id = 0;
    // None when the exit status could not be read.
    std::optional<std::int32_t> code;
};

struct AppliedEvent {
    std::uint64_t session_id = 0;
    std::uint64_t op_id = 0;
    // False when the same (session, op id, minter) had been applied before.
    bool applied_now = false;
};

// The exit code as the wire carries it: a 32-bit status with its highest bit set
// reads as negative (status − 2^32), so 0xFFFFFFFF is −1.
constexpr std::int32_t exit_code_from_status(std::uint32_t status) {
    return static_cast<std::int32_t>(status);
}

}  // namespace vyn::wire

namespace vyn::proto {

template <>
struct Codec<wire::InputReq> {
    using R = wire::InputReq;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("data_b64", &R::data_b64, always, required),
        proto::field("op_id", &R::op_id, omitted, default_none),
        proto::field("minter", &R::minter, omitted, default_none),
        proto::field("ack", &R::ack, always, proto::default_value(true)),
    };
};

template <>
struct Codec<wire::ResizeReq> {
    using R = wire::ResizeReq;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("rows", &R::rows, always, required),
        proto::field("cols", &R::cols, always, required),
    };
};

template <>
struct Codec<wire::KillReq> {
    using R = wire::KillReq;
    static constexpr auto fields = std::tuple{proto::field("session_id", &R::session_id, always, required)};
};

template <>
struct Codec<wire::TeardownReq> {
    using R = wire::TeardownReq;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, null_when_none, default_none),
        proto::field("endpoint", &R::endpoint, null_when_none, default_none),
    };
};

template <>
struct Codec<wire::OutputEvent> {
    using R = wire::OutputEvent;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("seq", &R::seq, always, required),
        proto::field("data_b64", &R::data_b64, always, required),
        proto::field("sync", &R::sync, omitted, default_empty),
    };
};

template <>
struct Codec<wire::ExitEvent> {
    using R = wire::ExitEvent;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("code", &R::code, null_when_none, default_none),
    };
};

template <>
struct Codec<wire::AppliedEvent> {
    using R = wire::AppliedEvent;
    static constexpr auto fields = std::tuple{
        proto::field("session_id", &R::session_id, always, required),
        proto::field("op_id", &R::op_id, always, required),
        proto::field("applied_now", &R::applied_now, always, default_empty),
    };
};

}  // namespace vyn::proto
