// `vyn whoami`: which endpoint the calling session is, and in what state. Its
// SELF block is also what `vyn endpoint list` prints first for the caller.
// Here too are the two sentences that name how a caller was recognised as an
// endpoint's, which the refusals of broker-stopping commands print.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/info.hpp"

namespace vyn::cli {

// What marks the calling process as an agent's: an environment variable, or a
// hosted session among its ancestors.
struct CallerEvidence {
    enum class Kind { EnvVar, HostedSession } kind = Kind::EnvVar;
    std::string name;  // the variable's name, or the session's endpoint id
};

// "$<name> is set", or "this process runs inside hosted session '<id>'".
std::string describe_identity_source(const CallerEvidence& evidence);
// How a person whose shell carries the evidence gets rid of it.
std::string identity_source_remedy(const CallerEvidence& evidence);

// The failure lines the SELF block carries under its first line.
struct SelfDetail {
    std::optional<std::string> translation_fault;
    std::optional<std::string> host_error;
    std::optional<std::string> drop_dir;
    std::optional<store::PsycheHostError> psyche_host_error;
};

// "SELF: {id}  {head}", "  — {note}" after it with a note, "  (self @ {at})"
// with a node label, then one line per failure that is present (psyche host,
// commune drop dir, input translation, host). Empty texts count as absent.
// No trailing line break.
std::string self_status_block(std::string_view id, std::string_view head,
                              const std::optional<std::string>& note, const std::optional<std::string>& at,
                              const SelfDetail& extras);

// The handler of `vyn whoami`; 1 when the session owns no endpoint.
int whoami_command(bool json);

}  // namespace vyn::cli
