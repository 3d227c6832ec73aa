#include "vyn/cli/handlers/endpoint/own_records.hpp"

#include <fmt/format.h>

#include "vyn/msg/caller.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::cli {

RecordCaller record_caller_of_process() {
    RecordCaller caller;
    // The id variables settle it without asking the daemon for its sessions.
    caller.agent = caller_endpoint_evidence({}, {});
    if (!caller.agent) {
        std::vector<HostedSessionRef> hosted;
        if (auto home = store::home_dir()) hosted = hosted_session_refs(*home);
        caller.agent = caller_endpoint_evidence(hosted, sys::process_ancestry());
    }
    // Only an agent's own endpoint matters to the fence.
    if (caller.agent) caller.self = msg::resolve_session_endpoint();
    return caller;
}

std::optional<std::string> not_own_refusal(std::string_view code, const RecordCaller& caller,
                                           std::string_view id) {
    if (!caller.agent) return std::nullopt;
    if (caller.self && *caller.self == id) return std::nullopt;
    return fmt::format("{}:{}: an agent changes only its own records; nothing was written", code, id);
}

}  // namespace vyn::cli
