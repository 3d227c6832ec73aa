// The remote shell, digest and rest-edge calls: three verbs that act on an
// endpoint of another node when given a qualified address. Each member runs
// the whole cross-node frame (identity, snapshot, daemon and broker, the op
// counter) and hands over to one generic worker (target, route, attempt);
// they differ only in the record they write and what its reply carries. The
// rest edge repeats its attempt once under a fresh op number when the broker
// restarted after applying the first ("no longer held").
//
// Every member connects with a reader and the 30 s read deadline, counted
// once for the reply: a silent peer ends as Error, never as a hang.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/wansend/frame.hpp"
#include "vyn/cli/wansend/members.hpp"
#include "vyn/net/digestpull/snapshot_payload.hpp"
#include "vyn/term/transcript.hpp"

namespace vyn::cli::wansend {

template <class Payload>
struct RemoteCallOutcome {
    enum class Kind {
        Done,       // the peer did what was asked (payload)
        NoEdge,     // nothing to do (the rest edge: already there; the shell: no such shell)
        Refused,    // the peer closed the stream without a reply: its access gate
        Failed,     // the peer reports a failure (detail)
        Ambiguous,  // several nodes hold the target (text)
        NotRemote,  // shell and rest edge: this node holds it, or no node does
        Local,      // digest: this node holds it
        NotFound,   // digest: no node holds it
        Error,      // the frame, the route, the dial or the request failed (text)
    };
    Kind kind = Kind::Error;
    std::string node;  // Done, NoEdge, Refused, Failed
    Payload payload{};
    std::string detail;  // Failed
    std::string text;    // Ambiguous, Error
};

// A reply's outcome word and detail text.
struct ReplyTexts {
    std::string outcome;
    std::string detail;
    bool operator==(const ReplyTexts&) const = default;
};

using ShellCallOutcome = RemoteCallOutcome<ReplyTexts>;
using RestCallOutcome = RemoteCallOutcome<ReplyTexts>;
using DigestCallOutcome = RemoteCallOutcome<net::digestpull::SnapshotPayload>;

struct ShellCallFields {
    std::string owner;
    std::string shell_ref;
    std::string action;  // "relink", "cmd" or "drive"
    std::vector<std::string> args;
};

ShellCallOutcome shell_remote_cli(const std::filesystem::path& home, std::string_view target,
                                  const ShellCallFields& fields, const BrokerLink& link);
ShellCallOutcome shell_remote_cli(const std::filesystem::path& home, std::string_view target,
                                  const ShellCallFields& fields);

DigestCallOutcome digest_remote_cli(const std::filesystem::path& home, std::string_view target,
                                    std::optional<std::uint64_t> window_turns, const BrokerLink& link);
DigestCallOutcome digest_remote_cli(const std::filesystem::path& home, std::string_view target,
                                    std::optional<std::uint64_t> window_turns);

// `event` is the rest event word, "suspend" or "wake".
RestCallOutcome rest_edge_cli(const std::filesystem::path& home, std::string_view target, std::string_view event,
                              const BrokerLink& link);
RestCallOutcome rest_edge_cli(const std::filesystem::path& home, std::string_view target, std::string_view event);

// The workers, after the frame's steps: the target, route and attempt.
ShellCallOutcome shell_remote_worker(wire::BrokerClient& client, const RosterSnapshot& snapshot,
                                     std::string_view own_node, const std::filesystem::path& home,
                                     std::string_view target, const ShellCallFields& fields, std::string_view op_id,
                                     OpOrigin origin);
DigestCallOutcome digest_remote_worker(wire::BrokerClient& client, const RosterSnapshot& snapshot,
                                       std::string_view own_node, const std::filesystem::path& home,
                                       std::string_view target, std::optional<std::uint64_t> window_turns,
                                       std::string_view op_id, OpOrigin origin);
// Draws its origins from `draw` (the first is the op's own number); each
// attempt's record names the op id of its own origin.
RestCallOutcome rest_edge_worker(wire::BrokerClient& client, const RosterSnapshot& snapshot,
                                 std::string_view own_node, const std::filesystem::path& home,
                                 std::string_view target, std::string_view event, CliOpDraw& draw);

}  // namespace vyn::cli::wansend
