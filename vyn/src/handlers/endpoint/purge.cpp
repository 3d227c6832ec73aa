#include "vyn/cli/handlers/endpoint/purge.hpp"

#include <fmt/format.h>

#include <iostream>
#include <string>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"

namespace vyn::cli {

namespace {

std::string_view purge_trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

bool confirm_purge(bool yes, bool force, std::string_view id, std::istream& in, proto::Sink& err) {
    if (yes) return true;
    const std::string question =
        force ? fmt::format("PURGE '{}': --force will first STOP it if it is running \u2014 ending any session it "
                            "started \u2014 then delete ALL its records (perch tree, context branches, registry + "
                            "trust rows). This CANNOT be undone. [y/N]: ",
                            id)
              : fmt::format("PURGE '{}' and ALL its records (perch tree, context branches, registry + trust rows)? "
                            "This CANNOT be undone. [y/N]: ",
                            id);
    // A question, not a line: no line break after it.
    (void)err.write_all(question);
    std::string line;
    if (!std::getline(in, line)) return false;
    const std::string_view answer = purge_trimmed(line);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

PurgeOutcome purge_from_command(std::string_view id, bool force, const PurgeConfirm& confirm) {
    return purge_endpoint(id, force, is_elevated(), confirm);
}

PurgeOutcome purge_from_picker(std::string_view id) {
    return purge_endpoint(id, false, is_elevated(), [] { return true; });
}

int purge_outcome_report(std::string_view id, const PurgeOutcome& outcome, proto::Sink& err) {
    for (const auto& note : outcome.notes) (void)proto::emit_line(err, note);
    auto say = [&](const std::string& line, int code) {
        (void)proto::emit_line(err, line);
        return code;
    };
    switch (outcome.result) {
        case PurgeResult::Purged:
            return say(fmt::format("PURGED:{}", id), 0);
        case PurgeResult::Reset:
            return say(fmt::format("RESET:{} \u2014 records cleared and the subnet/adapter binding dropped. The "
                                   "reserved id is still this node's engine room; re-bind it before bringing it up.",
                                   id),
                       0);
        case PurgeResult::OwnEndpoint:
            return say(fmt::format("ERROR: refusing to purge '{}' \u2014 it is THIS session's own running endpoint", id),
                       2);
        case PurgeResult::ElevationRequired:
            return say(fmt::format("ERROR: resetting '{}' sets this node's governance binding and needs an elevated "
                                   "shell \u2014 re-run it elevated. A subnet code does not stand in for elevation "
                                   "here (it answers a different question).",
                                   id),
                       2);
        case PurgeResult::Online:
            return say(fmt::format("ERROR: '{0}' is online \u2014 purge is offline-only. Stop it first (`vyn "
                                   "endpoint stop {0}`) or pass --force to stop-then-purge.",
                                   id),
                       1);
        case PurgeResult::StopFailed:
            (void)proto::emit_line(err, describe_scoped_kill("STOP", id, outcome.root_pid));
            return say(fmt::format("ERROR: nothing was purged \u2014 '{}' still has a running session, and removing "
                                   "its records would leave that tree with no command able to reach it. Reap it as "
                                   "above, then re-run the purge.",
                                   id),
                       1);
        case PurgeResult::Aborted:
            return say("aborted \u2014 nothing purged", 1);
        case PurgeResult::TreeRemoveFailed:
            return say(fmt::format("ERROR: failed to remove the perch tree for '{}': {}", id, outcome.error), 1);
    }
    return 1;
}

int endpoint_purge_run(std::string_view id, bool yes, bool force, std::istream& in, proto::Sink& err,
                       const PurgeSteps& steps) {
    if (auto valid = proto::validate_endpoint_id(id); !valid) {
        (void)proto::emit_line(err, fmt::format("INVALID_ID:{}: {}", id, valid.error().text()));
        return 2;
    }
    const PurgeOutcome outcome = purge_endpoint(
        id, force, is_elevated(), [&] { return confirm_purge(yes, force, id, in, err); }, steps);
    return purge_outcome_report(id, outcome, err);
}

int endpoint_purge_command(std::string_view id, bool yes, bool force) {
    proto::StderrSink err;
    return endpoint_purge_run(id, yes, force, std::cin, err);
}

void endpoint_action::define_purge(Command& cmd) {
    constexpr const char* about = "Permanently remove an endpoint and every record keyed on it";
    cmd.arg(positional(&Purge::id).required().help("The endpoint id to remove"))
        .arg(flag(&Purge::yes).help("Skip the interactive confirmation (for scripts / CI)"))
        .arg(flag(&Purge::force).help("Stop the endpoint first if it is online, then purge"))
        .about(about)
        .long_about(paragraphs(
            about, {"Deletes the perch tree (including its nested companion/worker perches and shells), the "
                    "registry address, the endpoint's context branches, and its node-local trust rows. Local "
                    "only. Offline-only: refuses while the endpoint is online — stop it first, or pass "
                    "`--force` to stop-then-purge. Irreversible; confirms interactively unless `--yes`."}));
}

int endpoint_action::handle_purge(const Purge& purge, const Invocation&) {
    return endpoint_purge_command(purge.id, purge.yes, purge.force);
}

}  // namespace vyn::cli
