// `vyn api poll`: the hook channel of delivery. A hook drains the endpoint's
// spooled messages and whatever it prints on standard output the harness hands
// to the agent; the adapter's `[inject]` lists say in which activity state the
// hook channel may deliver at all. With `--link` the same verb is a hosted
// shell's drain of its own spool, the link token being its whole credential.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/runtime/manifest/enums.hpp"

namespace vyn::runtime::manifest {
struct Manifest;
}

namespace vyn::cli::api {

// The `[inject]` list of the state (`idle` while idle, else `activity`); no
// manifest, no section or an empty list stands for `hook` alone.
std::vector<runtime::manifest::InjectMethod> inject_methods_for(const runtime::manifest::Manifest* manifest,
                                                                bool idle);

// One message the hook channel took, with its spool row so that one never
// written out can be handed back.
struct DrainedMessage {
    std::int64_t row = 0;
    std::string from;
    std::string body;
    bool operator==(const DrainedMessage&) const = default;
};

// Claims the endpoint's waiting rows of the window "default" (with
// `include_deferred`, while the endpoint is neither dormant nor suspended:
// every window but "idle_only"), oldest first, taker leg hook-poll; drops
// stale and repeated notifies; reports each kept message to the io bus as
// MSG_IN before it gives them. A spool that fails gives nothing.
std::vector<DrainedMessage> hook_drain(std::string_view id, bool include_deferred);

// The message rendered as its recipient is shown it, one line; false when
// standard output did not take it whole.
bool print_delivery(std::string_view id, std::string_view from, std::string_view body);

// The verb's body after the caller proof; always 0. A write to standard
// output that fails ends it silently, and the messages not yet written whole
// go back to the spool.
int api_poll(std::string_view id, bool include_deferred, const runtime::manifest::Manifest* manifest);

// The shell drain: no caller proof, the token must belong to the shell named.
// Frames stamped with the shell's retired token come out stamped anew. 0, or
// 1 with one AUTH_REFUSED line on standard error; the token is never shown.
int api_poll_link(std::string_view id, std::string_view link_token);

// Rows a drain took but did not write out: waiting again for the next reader.
void give_back_unwritten(const std::filesystem::path& dir, const std::vector<std::int64_t>& rows);

}  // namespace vyn::cli::api
