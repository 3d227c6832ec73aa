#pragma once
// Local send: hands one message to an endpoint on this machine without the
// daemon, either live, as one frame to the endpoint's registered listener
// (listener.hpp), or into the endpoint's spool ("spool.db", which touches
// ".has-messages"), from which `vyn ready`, `vyn ring`, the harness poll and
// the broker's parked drain collect it. Used by `vyn send`, `vyn ring`, the
// ready agent's hand-offs, the notification delivery, the brain's io bus, the
// harness api verbs and the wide-area receiver.
//
// An endpoint's directory is its perch: it "has a perch" when it shows a live
// ready agent (the marker "ready" and an online record) or holds an "info.json".
//
// Live delivery connects only to a loopback address, only to a listener of
// this user, within 2 s; it then writes the frame and waits (2 s at most) for
// the listener's orderly close, which its holder gives once the message is
// written out or stored. Anything short of
// that (no row, a refused or slow listener, a frame over the wire's cap) is
// not live, and the message goes to the spool instead.
//
// Every target id is checked with the endpoint-id rule before it becomes a
// path; an id that breaks it has no perch.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace vyn::msg {

inline constexpr std::chrono::milliseconds live_connect_timeout{2000};
// Writing the frame and waiting for the listener to take it.
inline constexpr std::chrono::milliseconds live_handoff_timeout{2000};

// The result of msg_send_local and its guarded forms. The numeric codes are the
// ones callers test; SpoolFailed is a failure (nothing was stored) and carries
// the spool's error text.
struct LocalSendOutcome {
    enum class Kind : int {
        Live = 0,         // written to the listener
        Spooled = 1,      // written to the spool
        NoPerch = 2,      // nothing written: the target has no perch
        Empty = 3,        // nothing written: the body is blank
        SpoolFailed = 4,  // nothing written: the spool write failed
    } kind = Kind::Empty;
    std::string spool_error;  // SpoolFailed only

    static LocalSendOutcome of(Kind k) { return {k, {}}; }
    int code() const { return static_cast<int>(kind); }
    bool delivered() const { return kind == Kind::Live || kind == Kind::Spooled; }
    bool operator==(const LocalSendOutcome&) const = default;
};

// The result of msg_deliver_or_spool.
struct Delivery {
    enum class Kind { Live, Spooled, SpoolFailed } kind = Kind::Spooled;
    std::string spool_error;  // SpoolFailed only
    bool operator==(const Delivery&) const = default;
};

// The readiness marker "ready" exists in the endpoint's directory and its record
// is online (the record is not read without the marker).
bool perch_is_live(std::string_view id);
bool perch_is_live_in(const std::filesystem::path& registry_root, std::string_view id);
// The endpoint's "info.json" exists.
bool perch_has_record(std::string_view id);
bool perch_has_record_in(const std::filesystem::path& registry_root, std::string_view id);

// Trimmed of Unicode white space; an EVENT element is written again without its
// advisory attributes ("mnemonics-json", "trust-warning"), which only the
// receiving side may compute.
std::string msg_body_prepare(std::string_view body);

// One frame to the target's registered listener; true only when the listener
// took it whole. A row whose process is gone is removed on the way.
bool msg_deliver_live(std::string_view target, std::string_view from, std::string_view body,
                      const std::filesystem::path& registry_root);

// Live, else the spool (window "default", channel "any", not ephemeral); the
// body is passed unchanged.
Delivery msg_deliver_or_spool(std::string_view target, std::string_view from, std::string_view body,
                              const std::filesystem::path& registry_root);

// Prepare the body (blank: Empty); no perch: NoPerch; unless the window is exactly
// "active_only", live delivery; else the spool with the given window, channel
// "any" and `ephemeral`.
LocalSendOutcome msg_send_local(std::string_view target, std::string_view from, std::string_view body,
                                const std::filesystem::path& registry_root, std::string_view window,
                                bool ephemeral);

// The checks of msg_send_local, then msg_deliver_or_spool with the prepared body.
LocalSendOutcome msg_deliver_guarded(std::string_view target, std::string_view from, std::string_view body,
                                     const std::filesystem::path& registry_root);

// Never live: blank → Empty; with a record, a spool write with window
// "active_only" → Spooled (or SpoolFailed); without one → NoPerch. Uses the
// home's endpoint root.
LocalSendOutcome msg_spool_guarded(std::string_view target, std::string_view from, std::string_view body);
LocalSendOutcome msg_spool_guarded_in(const std::filesystem::path& registry_root, std::string_view target,
                                      std::string_view from, std::string_view body);

}  // namespace vyn::msg
