#pragma once
// Records that drive a hosted session and follow it: input, resize, kill and
// teardown requests; output, exit and input confirmations. (The "error" answer
// is `ErrorEvent`, beside the frames.)

#include <cstdint>
#include <optional>
#include <string>

#include "vyn/daemon/op_words.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::daemon {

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

}  // namespace vyn::daemon

namespace vyn::proto {

template <>
struct Codec<daemon::InputReq> {
    using R = daemon::InputReq;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, always, required),
        field("data_b64", &R::data_b64, always, required),
        field("op_id", &R::op_id, omitted, default_none),
        field("minter", &R::minter, omitted, default_none),
        field("ack", &R::ack, always, default_value(true)),
    };
};

template <>
struct Codec<daemon::ResizeReq> {
    using R = daemon::ResizeReq;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, always, required),
        field("rows", &R::rows, always, required),
        field("cols", &R::cols, always, required),
    };
};

template <>
struct Codec<daemon::KillReq> {
    using R = daemon::KillReq;
    static constexpr auto fields = std::tuple{field("session_id", &R::session_id, always, required)};
};

template <>
struct Codec<daemon::TeardownReq> {
    using R = daemon::TeardownReq;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, null_when_none, default_none),
        field("endpoint", &R::endpoint, null_when_none, default_none),
    };
};

template <>
struct Codec<daemon::OutputEvent> {
    using R = daemon::OutputEvent;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, always, required),
        field("seq", &R::seq, always, required),
        field("data_b64", &R::data_b64, always, required),
        field("sync", &R::sync, omitted, default_empty),
    };
};

template <>
struct Codec<daemon::ExitEvent> {
    using R = daemon::ExitEvent;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, always, required),
        field("code", &R::code, null_when_none, default_none),
    };
};

template <>
struct Codec<daemon::AppliedEvent> {
    using R = daemon::AppliedEvent;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, always, required),
        field("op_id", &R::op_id, always, required),
        field("applied_now", &R::applied_now, always, default_empty),
    };
};

}  // namespace vyn::proto
