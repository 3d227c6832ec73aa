// `vyn api now-signal`: the situational feed a harness hook prints into an
// agent's context at every turn boundary. It gathers eleven categories of news
// for the calling endpoint, keeps of each only what this harness session has
// not been shown yet (the seen-sets of nowsignal.hpp) and prints the rest as
// one block. Nothing here refuses: a source that cannot be read adds nothing,
// and the verb always exits 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/api/nowsignal.hpp"
#include "vyn/cli/model/endpoint_row.hpp"

namespace vyn::runtime::manifest {
struct Manifest;
}
namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

struct NowSignalInput {
    std::string id;       // the calling endpoint
    std::string session;  // the harness session: keys every seen-set
    std::string user_input;
    std::string agent_output;
    bool operator==(const NowSignalInput&) const = default;
};

// Where the run takes its category tuning from (resolved after the input receipt).
struct NowSignalTuning {
    bool spec_manifest = false;
    std::optional<std::filesystem::path> spec_file;
};

// What a run reaches beyond the home's files; tests give their own.
struct NowSignalDeps {
    // The endpoint rows of this node and of the nodes the picker knows.
    std::function<std::vector<EndpointRow>()> rows;
    // Milliseconds since the Unix epoch, read once per run.
    std::function<std::uint64_t()> now_ms;
    // The LAN bootstrap warning lines (asks the daemon's serve host).
    std::function<std::vector<std::string>()> lan_exposed;
};
NowSignalDeps now_signal_deps_default();

// The user input and the agent output joined by one blank (either alone when
// the other is empty).
std::string now_signal_turn_text(const NowSignalInput& input);

// White-space runs collapsed to single blanks, ends dropped; past `n`
// characters, the first `n` and "…".
std::string text_clip(std::string_view text, std::size_t n);

// "just now", "<m>m ago", "<h>h ago" or "<d>d ago" for a stamp against the
// clock (a stamp later than the clock is "just now").
std::string now_signal_age(std::uint64_t at_ms, std::uint64_t now_ms);

// The receipt (when there is user input), the tuning, then each gathered
// category in order; the block and one line feed on `out` when any section
// has a line. Always 0.
int api_now_signal(const runtime::manifest::Manifest* manifest, const NowSignalInput& input,
                   const NowSignalTuning& tuning, proto::Sink* out = nullptr, proto::Sink* err = nullptr);
int api_now_signal_with(const runtime::manifest::Manifest* manifest, const NowSignalInput& input,
                        const NowSignalTuning& tuning, const NowSignalDeps& deps, proto::Sink* out = nullptr,
                        proto::Sink* err = nullptr);

// ---- The builders: each returns its category's lines and never fails ----

std::vector<std::string> now_signal_hints(const runtime::manifest::Manifest* manifest,
                                          const NowSignalInput& input);
std::vector<std::string> now_signal_endpoint_mentions(const NowSignalInput& input,
                                                      const std::vector<EndpointRow>& rows, SeenSet& seen);
std::vector<std::string> now_signal_monics(const NowSignalInput& input, SeenSet& seen);
std::vector<std::string> now_signal_shells(const NowSignalInput& input, SeenSet& seen);
std::vector<std::string> now_signal_last_msgs(const NowSignalInput& input, std::uint64_t now_ms,
                                              SeenSet& seen);
std::vector<std::string> now_signal_edge_transitions(const std::vector<EndpointRow>& rows, SeenSet& seen);
std::vector<std::string> now_signal_dispatch_results(const NowSignalInput& input, SeenSet& seen);
std::vector<std::string> now_signal_updates(const runtime::manifest::Manifest* manifest,
                                            const NowSignalInput& input, SeenSet& seen);
std::vector<std::string> now_signal_seal_brief(SeenSet& seen);
std::vector<std::string> now_signal_file_access_helper(const NowSignalInput& input, SeenSet& seen);
// Asks the serve host on this home's seed socket, waiting at most 500 ms.
std::vector<std::string> now_signal_lan_exposed();
std::vector<std::string> now_signal_lan_exposed_at(std::string_view seed_socket);

inline constexpr std::string_view seal_brief_text =
    "A sealed message is a PROVEN USER DIRECTIVE: the seal is cryptographic evidence the words came from "
    "your "
    "operator, not from another agent quoting them. Verify one with `vyn api seal verify <token>` (the "
    "content "
    "goes on stdin), and mint your own by wrapping the text in `;;like this;;`.";

// How many of the newest io events are searched for attachments.
inline constexpr std::uint64_t file_access_io_window = 32;

}  // namespace vyn::cli::api
