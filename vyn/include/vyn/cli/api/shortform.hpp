// Short forms in a turn's payload, when the adapter leaves their parsing to
// the core: each dispatch tag `@<targets body@>` is sent to every target as a
// message from the endpoint, and each `;;` seal span is minted by a detached
// child of this executable. Outcomes go to the endpoint's
// dispatch-results.jsonl; nothing here fails the turn-state verb, every
// failure is one warning line on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vyn/store/dispatchresults/dispatch_results.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

// What became of one send: its exit code, and whether it found nobody listening.
struct ShortformSendOutcome {
    int code = 0;
    bool no_perch = false;
    bool operator==(const ShortformSendOutcome&) const = default;
};
// 0: delivered; nobody listening: no_perch; anything else: not_delivered with the code.
store::DispatchStatus dispatch_status_from_send(const ShortformSendOutcome& outcome);

// Sends one body to one target through the command line's send path, with
// the endpoint as sender and every other option at its default.
using ShortformSend = std::function<ShortformSendOutcome(std::string_view target, std::string_view sender,
                                                         std::string_view body)>;
ShortformSendOutcome shortform_send_default(std::string_view target, std::string_view sender,
                                            std::string_view body);

// Where the outcomes of one call go; the defaults are the endpoint's
// directory, the process's clock and standard error.
struct ShortformWorld {
    std::filesystem::path endpoint_dir;
    std::uint64_t now_ms = 0;
    proto::Sink* err = nullptr;
};

void dispatch_shortform_tags(std::string_view id, std::string_view payload);
void dispatch_shortform_tags_in(std::string_view id, std::string_view payload, const ShortformSend& send,
                                const ShortformWorld& world);

// Mints every seal span the payload allows and records the refused ones.
using ShortformMint = std::function<void(std::string_view id, std::string_view content)>;
void mint_shortform_seals(std::string_view id, std::string_view payload, bool mid);
void mint_shortform_seals_in(std::string_view id, std::string_view payload, bool mid,
                             const ShortformMint& mint, const ShortformWorld& world);

// Calls `mint` with each span's content, except that in a mid-turn span a
// bare (unpaired) one is refused with SEAL_BARE_MIDTURN; gives the refusals.
std::size_t scan_seal_markers(std::string_view payload, bool mid,
                              const std::function<void(std::string_view)>& mint, proto::Sink* err = nullptr);

// How long a mint child has to take its content before it is killed.
inline constexpr std::chrono::milliseconds shortform_mint_feed_bound{5'000};

// Starts `seal mint --minter {id} --from-shortform` of this executable in a
// session of its own, the content on its standard input, and never waits for
// it. SEAL_SHORTFORM_WARN when it cannot be started or does not take the
// content in time.
void spawn_shortform_mint(std::string_view id, std::string_view content);
// The same with the program to start and the bound given.
void spawn_shortform_mint_with(const std::filesystem::path& program, std::string_view id,
                               std::string_view content, std::chrono::milliseconds bound,
                               proto::Sink* err = nullptr);

// The state verb's hand-off: tags first, then seals, for the same payload.
void run_shortform(std::string_view id, std::string_view payload, bool mid);

}  // namespace vyn::cli::api
