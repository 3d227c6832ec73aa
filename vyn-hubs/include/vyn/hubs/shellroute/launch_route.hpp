// Shell launch routing: a process that wants a hosted shell's program started
// asks the daemon to start it, so the program is the daemon's child and not
// the asking process's. The exchange rides the daemon's drive socket:
//
//   asking side  "shell_launch"         ShellLaunchReq {owner, shell_id, qavery}
//   daemon       "shell_launch_ack"     ShellLaunchAck {accepted, reason?}
//   daemon       "shell_launch_result"  ShellLaunchResult {pid?, error?}   (after an accepting ack only)
//
// The asking side sorts every way the exchange can end into a pid or one of
// four failure classes, which tell the caller whether it may start the
// program itself: only after NeverAccepted may it do so at once; after
// Unanswered it first checks for a live launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/wire/frame.hpp"

namespace vyn::hubs {

inline constexpr std::string_view shell_launch_word = "shell_launch";
inline constexpr std::string_view shell_launch_ack_word = "shell_launch_ack";
inline constexpr std::string_view shell_launch_result_word = "shell_launch_result";
inline constexpr std::chrono::milliseconds shell_launch_ack_timeout{5000};

struct ShellLaunchReq {
    std::string owner;
    std::string shell_id;
    std::string qavery;  // the asking side's per-endpoint root, in its display form
    bool operator==(const ShellLaunchReq&) const = default;
};
struct ShellLaunchAck {
    bool accepted = false;
    std::optional<std::string> reason;
    bool operator==(const ShellLaunchAck&) const = default;
};
struct ShellLaunchResult {
    std::optional<std::uint32_t> pid;
    std::optional<std::string> error;
    bool operator==(const ShellLaunchResult&) const = default;
};

// Fields in order, optional ones left out when none. Reading takes an object
// (unknown keys ignored) or an array in field order; a short array fails
// naming "struct <Record> with <n> elements".
wire::Json shell_launch_req_encode(const ShellLaunchReq& req);
wire::Json shell_launch_ack_encode(const ShellLaunchAck& ack);
wire::Json shell_launch_result_encode(const ShellLaunchResult& result);
std::expected<ShellLaunchReq, std::string> shell_launch_req_decode(const wire::Json& payload);
std::expected<ShellLaunchAck, std::string> shell_launch_ack_decode(const wire::Json& payload);
std::expected<ShellLaunchResult, std::string> shell_launch_result_decode(const wire::Json& payload);

// ---- The daemon's side ----

struct ShellLaunchServeEnv {
    // The daemon's own per-endpoint root directory.
    std::filesystem::path daemon_root;
    // Resolves the instance; its `[shell]` section's command receipt is
    // absent, or the error text of the resolve.
    std::function<std::expected<bool, std::string>(const std::filesystem::path& root, std::string_view owner,
                                                   std::string_view shell)>
        declares_receipt;
    // Launches the instance; its pid or the error text.
    std::function<std::expected<std::uint32_t, std::string>(const std::filesystem::path& root,
                                                            std::string_view owner, std::string_view shell)>
        launch;
};

// The path resolved by the file system to its final form, or unchanged when
// that fails.
std::filesystem::path canonical_or_given(const std::filesystem::path& path);
// Both canonicalised, then compared component by component.
bool qavery_roots_match(const std::filesystem::path& a, const std::filesystem::path& b);

// Why this daemon must not make the launch; none when it may.
std::optional<std::string> shell_launch_refusal(const ShellLaunchReq& req, const ShellLaunchServeEnv& env);

// Answers one request on the connection: the ack, then (accepted) the launch
// and its result. Fails only when a reply cannot be written.
std::expected<void, wire::IoError> shell_launch_serve(const wire::StreamEnd& conn, const ShellLaunchReq& req,
                                                      const ShellLaunchServeEnv& env);

// ---- The asking side ----

struct LaunchRouteError {
    enum class Kind { NeverAccepted, Unanswered, Failed, OutcomeUnknown } kind = Kind::NeverAccepted;
    std::string text;
    bool operator==(const LaunchRouteError&) const = default;
};
std::string launch_route_error_text(const LaunchRouteError& error);
bool launch_not_accepted(const LaunchRouteError& error);
bool launch_unanswered(const LaunchRouteError& error);
bool launch_outcome_unknown(const LaunchRouteError& error);

// Connects to the drive socket and sends the hello (role brain); waits for nothing.
std::expected<wire::Stream, wire::IoError> drive_connect(std::string_view socket_name);

// Runs the exchange on a worker thread of its own (never joined: it may
// outlive the call), waiting at most `ack_timeout` for the ack and then
// without bound for the outcome.
std::expected<std::uint32_t, LaunchRouteError> shell_launch_route(std::string_view socket_name,
                                                                  std::string_view owner, std::string_view shell_id,
                                                                  const std::filesystem::path& root,
                                                                  std::chrono::milliseconds ack_timeout);
std::expected<std::uint32_t, LaunchRouteError> shell_launch_route_default(std::string_view socket_name,
                                                                          std::string_view owner,
                                                                          std::string_view shell_id,
                                                                          const std::filesystem::path& root);

}  // namespace vyn::hubs
