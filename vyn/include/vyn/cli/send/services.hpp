// The services the send path reaches outside the command line, each behind one
// narrow function. Some stand in for parts of the system this node does not
// keep yet, and give what those parts give in their empty state:
//   - access_admit_message: the node's inbound admission for a message that
//     arises here (its refusal line is written on standard error);
//   - wan_send_cli: the cross-node send (wansend/wan_send.hpp), with the
//     caller's endpoint as the proven sender and its origin word;
//   - sealed_send_command: the seal ceremony over the body through this
//     node's broker (sealverb/seal_verbs.hpp), the token or the refusal;
//   - attach_command: the daemon's serve host through the seed socket
//     (attach/attach.hpp);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/send/send.hpp"
#include "vyn/cli/wansend/frame.hpp"
#include "vyn/cli/wansend/wan_send.hpp"

namespace vyn::cli {

AccessVerdict access_admit_message(std::string_view target, std::string_view surface,
                                   const std::optional<std::string>& caller);

std::expected<std::string, std::string> sealed_send_command(std::string_view target,
                                                            const std::optional<std::string>& caller,
                                                            const std::optional<std::string>& subnet,
                                                            std::string_view body);

std::expected<std::vector<AttachmentRef>, std::string> attach_command(
    const std::vector<std::filesystem::path>& paths, std::uint64_t ttl_ms,
    const std::optional<std::string>& owner);

// One io event from the command line through the io bus (shell-link, last-msg,
// io-log); "IO_SINK_WARN:{sink}: {error}" per failing sink.
void cli_publish_io_event(const std::filesystem::path& endpoint_root, std::string_view endpoint,
                          std::string_view kind, std::string_view peer, std::string_view payload,
                          std::uint64_t now_ms);

// `ahead`: the op counter's look-ahead (WanDrawAhead), none without one.
WanSendOutcome wan_send_cli(const std::filesystem::path& home, std::string_view target,
                            std::string_view sender, const std::optional<std::string>& caller,
                            std::string_view origin, std::string_view text,
                            wansend::WanDrawAhead* ahead = nullptr);

// ---- the broker leg ----

// No answer unless the target is a live broker-hosted controllable endpoint
// and the broker answers "endpoint-input"; injected publishes MSG_IN.
BrokerAnswer deliver_via_broker(const std::filesystem::path& home, const std::filesystem::path& endpoint_root,
                                std::string_view target, std::string_view sender, std::string_view text,
                                bool native, std::uint64_t now_ms);
// The parked drain of an idle hosted endpoint's spool through the broker; the
// number injected. Rows the broker does not take go back to the spool.
std::uint64_t inject_into_endpoint(const std::filesystem::path& home,
                                   const std::filesystem::path& endpoint_root, std::string_view target,
                                   std::uint64_t now_ms);
bool endpoint_is_idle(const std::filesystem::path& endpoint_root, std::string_view target);

// Whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t since_epoch_now();
// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t since_epoch_now_alt();

}  // namespace vyn::cli
