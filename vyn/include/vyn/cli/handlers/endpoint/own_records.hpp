// The fence around an endpoint's own records (its monics, its live role): a
// person at a shell of their own writes any endpoint's, an agent only its own
// endpoint's. An agent is a caller with endpoint evidence (an id variable set,
// or a hosted session among its ancestors).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/handlers/node/stop.hpp"

namespace vyn::cli {

// Who asks: the agent evidence, if any, and the endpoint the calling session
// resolves to, if any.
struct RecordCaller {
    std::optional<CallerEvidence> agent;
    std::optional<std::string> self;
};

// The caller of this process: evidence from the environment and the running
// daemon's hosted sessions, the session's endpoint from caller resolution.
RecordCaller record_caller_of_process();

// "{code}:{id}: an agent changes only its own records; nothing was written"
// when an agent would write `id`'s records and `id` is not its own endpoint
// (an agent whose own endpoint cannot be told owns nothing); none otherwise.
std::optional<std::string> not_own_refusal(std::string_view code, const RecordCaller& caller,
                                           std::string_view id);

}  // namespace vyn::cli
