/*
 * Takes rc targets apart and refuses an attach that would show a session inside itself.
 */
#include "vyn/cli/rc/rc_target.hpp"

#include <fmt/format.h>

#include "vyn/proto/endpoint_id.hpp"
#include "vyn/sys/env.hpp"

namespace vyn::cli::rc {

// A target that does not parse as an address is returned whole, so callers get a name either way.
std::string rc_endpoint_part(std::string_view target) {
    auto addr = proto::parse_qualified_addr(target);
    if (!addr) return std::string(target);
    return std::move(addr->endpoint);
}

bool rc_target_is_bare(std::string_view target) {
    return rc_endpoint_part(target) == target;
}

std::optional<std::string> rc_self_attach_refusal(std::string_view target,
                                                  const std::optional<std::string>& own_endpoint) {
    // Outside any session there is nothing to refuse. An empty variable counts as unset.
    if (!own_endpoint || own_endpoint->empty()) return std::nullopt;
    std::string endpoint(target);
    if (auto addr = proto::parse_qualified_addr(target)) {
        // A target that names a node is let through without comparing endpoint names, as the same
        // name may exist on another machine.
        if (addr->node) return std::nullopt;
        endpoint = std::move(addr->endpoint);
    }
    if (endpoint != *own_endpoint) return std::nullopt;
    return fmt::format(
        "this terminal is the session of '{0}' itself: attached to it, it would show the session its "
        "own screen without end. Detach this window (ctrl-b d) and run `vyn rc {0}` from a terminal "
        "outside that session",
        endpoint);
}

std::optional<std::string> rc_self_attach_refusal(std::string_view target) {
    return rc_self_attach_refusal(target, sys::env_var("VYN_ENDPOINT_ID"));
}

// Turns line breaks into visible \n and \r so that a name cannot split a log entry in two. Other
// characters, backslashes among them, pass unchanged.
std::string rc_log_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace vyn::cli::rc
