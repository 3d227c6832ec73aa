#pragma once
// The fork stream: a node asks the node that holds an endpoint to fork it
// there (ForkRecord) and that node answers with one outcome (ForkReply). This
// unit holds both records, the outcome words and their details, the serving
// side's gate before any lookup and the requester's reading of its wait.

#include <optional>
#include <string>
#include <string_view>

#include "vyn/net/peerreq/peer_request.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/reply_wait.hpp"

namespace vyn::net::wire {

struct ForkRecord {
    std::string kind;                      // "fork" when written here; any word when read
    std::string op_id;                     // "fork-" + Unix ms (fork_record_id); unused by the server
    std::string source;                    // the endpoint to fork, unqualified, on the serving node
    std::string new_id;                    // the new endpoint's id, as the user gave it
    std::string subnet;                    // the new endpoint's anchor subnet
    ClaimedNodeId requester_node_claimed;  // read as a string or null, never written or used
    bool operator==(const ForkRecord&) const = default;
};

ForkRecord fork_record_new(std::string op_id, std::string source, std::string new_id, std::string subnet);
// "fork-" followed by the Unix time in ms (0 before 1970).
std::string fork_record_id(std::chrono::system_clock::time_point now);

struct ForkReply {
    std::string outcome;                // any word when read
    std::optional<std::string> detail;  // a reason for people
    bool operator==(const ForkReply&) const = default;
};

enum class ForkOutcome { Forked, NoSource, Taken, NoSubnet, BadRequest, Failed };
std::string_view fork_outcome_word(ForkOutcome);  // "forked", "no_source", "taken", ...
ForkReply fork_reply(ForkOutcome, std::optional<std::string> detail = std::nullopt);
// "no_source" with "<source> is not on this node".
ForkReply fork_reply_no_source(std::string_view source);
// "no_subnet" with "this node does not hold subnet '<subnet>'".
ForkReply fork_reply_no_subnet(std::string_view subnet);
// The server's reply line.
std::string fork_reply_line(const ForkReply&);

// The serving side's gate before any lookup: a source that breaks the
// endpoint-id rule is answered "no_source" and never becomes a path.
std::optional<ForkReply> fork_source_refusal(const ForkRecord&);

// What the requester makes of its wait.
struct ForkReading {
    enum class Kind {
        Forked,    // "forked"
        Refused,   // any other word (in `word`, with `detail`)
        NoAnswer,  // the stream ended without a reply
        Silent,    // no reply within the budget
        Failed,    // the stream's error (in `error`)
    } kind = Kind::NoAnswer;
    std::string word;
    std::optional<std::string> detail;
    std::string error;
    bool operator==(const ForkReading&) const = default;
};
ForkReading fork_reading(const ReplyWaitResult<ForkReply>&);

}  // namespace vyn::net::wire

VYN_NDJSON_EXTERN(vyn::net::wire::ForkRecord);
VYN_NDJSON_EXTERN(vyn::net::wire::ForkReply);
