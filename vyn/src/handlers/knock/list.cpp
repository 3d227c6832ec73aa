// `vyn knock list`: one inbox, read only. Nothing is swept or changed: an
// expired knock simply stops showing.
#include <fmt/format.h>

#include <iostream>

#include "vyn/cli/handlers/access_checks.hpp"
#include "vyn/cli/handlers/knock/shared.hpp"
#include "vyn/cli/groups/knock.hpp"
#include "vyn/cli/handlers/knock/verbs.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::cli::knockcmd {

namespace {

constexpr std::uint64_t knock_ms_per_hour = 3'600'000;

// The comparison comes first because both times are unsigned: subtracting a later now would wrap
// to a huge number. The division rounds down, so 5,400,000 ms left shows as 1 hour and anything
// under an hour shows as 0.
std::uint64_t knock_hours_left(const policy::knock::Knock& knock, std::uint64_t now) {
    return knock.expires_ms > now ? (knock.expires_ms - now) / knock_ms_per_hour : 0;
}

// Each name is made printable on its own before the list is worded, since the surfaces come from
// the stored knock.
std::string knock_surfaces_shown(const std::vector<std::string>& surfaces) {
    std::vector<std::string> shown;
    shown.reserve(surfaces.size());
    for (const auto& s : surfaces)
        shown.push_back(knock_shown(s));
    return surfaces_words(shown);
}

// Words what approving the whole request would take, by asking knock_approve_resolve about all of
// the knock's surfaces. The lines come back already indented to sit under the knock's own line,
// and person lifts the need for the node acknowledgement.
std::vector<std::string> knock_approval_hint(const policy::access::AccessStore& access,
                                             const policy::knock::Knock& knock, bool person) {
    const ApprovalNeed need = knock_approve_resolve(access, knock, knock.surfaces, person);
    switch (need.kind) {
        case ApprovalNeed::Kind::Plain:
            return {fmt::format("      approve: vyn knock approve {} --approve-requested", knock_shown(knock.id))};
        case ApprovalNeed::Kind::AdmitNode:
            return {fmt::format("      approve: vyn knock approve {} --approve-requested --admit-node",
                                knock_shown(knock.id)),
                    fmt::format("               --admit-node is required here: these surfaces carry no proven "
                                "sender, so the grant admits EVERY endpoint on {}",
                                knock_shown(node_short_display(need.node)))};
        case ApprovalNeed::Kind::EngineRoomOnly:
            // Leaves the switch for the shared return below, which holds the text for this kind.
            break;
    }
    return {"      only the engine room can approve this \u2014 the node policy forbids this endpoint widening to a "
            "whole machine"};
}

}  // namespace

// Settles the owner, opens the store, filters the inbox and then prints either JSON or text. The
// approval hints are computed for the text form only, so JSON output does not depend on the
// access, roster or subnet stores.
int knock_list_command(const std::optional<std::string>& for_endpoint, bool json) {
    std::string owner;
    if (for_endpoint) {
        owner = *for_endpoint;
    } else {
        // With no name given the owner comes from the session. An error means an agent session
        // without an endpoint, while an empty optional means the caller is not an agent and has no
        // inbox of its own, so it must name one.
        auto caller = caller_agent_classify(std::nullopt);
        if (!caller) {
            (void)proto::emit_line(caller.error());
            return 1;
        }
        if (!*caller) {
            (void)proto::emit_line(
                "KNOCK_WHICH_INBOX: name whose inbox to read \u2014 `vyn knock list --for <endpoint>`");
            return 1;
        }
        owner = **caller;
    }
    auto store = knock_store_open();
    // The error value here is itself the exit status and is returned as it is.
    if (!store) return store.error();

    const std::uint64_t now = now_ms();
    const auto inbox = policy::knock::knock_inbox(*store, owner, proto::is_engine_room_id(owner), now);
    std::ostream& out = std::cout;
    // Tested before the empty case so that a script reading JSON gets an empty array and not the
    // sentence meant for people.
    if (json) {
        (void)proto::emit_block(out, knock_inbox_json(inbox));
        return 0;
    }
    const std::string owner_shown = knock_shown(owner);
    if (inbox.empty()) {
        (void)proto::emit_line(out, fmt::format("nothing waiting for {}.", owner_shown));
        return 0;
    }
    // A failed load does not end the command: the knocks are still listed, and each one gets a
    // line saying that its approval needs are unknown.
    auto access = policy::access::access_store_load();
    // The engine room holds a person's standing here, as it does when it approves.
    const KnockAnswerer answerer = knock_answerer_of_process();
    const bool person = answerer.person || answerer_is_engine_room(answerer);
    // Both stay empty until the first knock that needs them and are then reused for the rest of
    // the loop, so an inbox costs at most one load of each store.
    std::optional<store::RosterStore> roster;
    std::optional<store::SubnetStore> subnets;
    (void)proto::emit_line(out, fmt::format("waiting for {}:", owner_shown));
    for (const auto& knock : inbox) {
        (void)proto::emit_line(out, fmt::format("  {}  {} wants {}  (expires in {}h{})", knock_shown(knock.id),
                                                knock_shown(knock.knocker), knock_surfaces_shown(knock.surfaces),
                                                knock_hours_left(knock, now),
                                                knock.mutual ? ", offers send-receive" : ""));
        if (!access) {
            (void)proto::emit_line(out,
                                   "      cannot say what approving this needs: the access store is unreadable "
                                   "(`vyn endpoint access list` will say why)");
            // Skips the hints below, which dereference the access store.
            continue;
        }
        for (const auto& line : knock_approval_hint(*access, knock, person))
            (void)proto::emit_line(out, line);
        if (!roster) roster = store::roster_store_load();
        if (!subnets) subnets = store::subnet_store_load();
        // The finished hint line is made printable as a whole, so control characters inside it
        // cannot disturb the listing.
        for (const auto& line : knock_fork_resolve_hint(knock, *access, knock.surfaces, *roster, *subnets))
            (void)proto::emit_line(out, knock_shown(line));
    }
    return 0;
}

}  // namespace vyn::cli::knockcmd

namespace vyn::cli {

void knock_action::define_list(Command& cmd) {
    cmd.arg(option(&List::for_endpoint)
                .value_name("ENDPOINT")
                .help("Show another local endpoint's inbox (yours by default)"))
        // Declared here too: the command's own `--json` wins over the root's.
        .arg(flag(&List::json))
        .about("Show the knocks waiting for you");
}

// Either source of the flag is enough, so `--json` works whether the subcommand or the invocation
// as a whole received it.
int knock_action::handle_list(const List& list, const Invocation& invocation) {
    return knockcmd::knock_list_command(list.for_endpoint, list.json || invocation.json);
}

}  // namespace vyn::cli
