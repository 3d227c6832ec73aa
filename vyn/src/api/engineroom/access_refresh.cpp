// `vyn api access-refresh`: the empowered engine room adopts the posture a
// subnet now declares as this node's captured fallback for it. Only the
// captured fallback moves; the rules written on this node stay as they are.
#include <fmt/format.h>

#include "vyn/cli/api/engine_room.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/shutdown.hpp"
#include "vyn/policy/empower/empowerments.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

namespace {

void refresh_line(std::string_view text) {
    (void)proto::emit_line(text);
}

void refresh_out(std::string_view text) {
    (void)sys::write_std(sys::StdStream::Out, fmt::format("{}\n", text));
}

}  // namespace

int api_access_refresh(const api_verb::AccessRefresh& verb) {
    const std::string& subnet = verb.subnet;
    const std::string& id = verb.id;
    if (int refused = engine_room_refusal(engine_room_caller_check(id, verb.auth), id)) return refused;

    const auto seat = endpoint_session_id(id);
    if (!seat) {
        refresh_line(fmt::format("NO_SESSION:{} has no session recorded. Nothing was changed.", id));
        return 1;
    }
    if (!policy::empower::empowerments_has(policy::empower::empowerments_load(*seat), subnet)) {
        refresh_line(
            fmt::format("NOT_EMPOWERED:{} \u2014 refreshing a subnet's captured posture needs that subnet's "
                        "admin code first. "
                        "Nothing was changed.",
                        subnet));
        return 1;
    }
    const auto subnets = store::subnet_store_load();
    const store::SubnetRecord* record = store::subnet_store_find(subnets, subnet);
    if (!record) {
        refresh_line(
            fmt::format("NO_SUBNET:{} \u2014 this node is not a member. Nothing was changed.", subnet));
        return 1;
    }

    const std::optional<store::AccessMode> mode = record->mode;
    std::optional<store::AccessMode> declared;
    if (record->declared_seen) declared = record->declared_seen->mode;

    if (!mode && !declared) {
        refresh_out(fmt::format("{} declares no control-surface posture \u2014 nothing to adopt", subnet));
        return 0;
    }
    if (mode && (!declared || *declared == *mode)) {
        const auto word = store::access_mode_word(*mode);
        auto captured = capture_subnet_posture(subnet, *mode);
        if (!captured) {
            refresh_line(fmt::format("ACCESS_SAVE:{}: {}", subnet, captured.error()));
            return 1;
        }
        if (*captured)
            refresh_out(fmt::format("already current: {} is {} \u2014 this node's fallback now matches it",
                                    subnet, word));
        else
            refresh_out(fmt::format("already current: {} is {}", subnet, word));
        return 0;
    }

    const store::AccessMode adopted = *declared;
    const auto word = store::access_mode_word(adopted);
    if (auto captured = capture_subnet_posture(subnet, adopted); !captured) {
        refresh_line(fmt::format("ACCESS_SAVE:{}: {}", subnet, captured.error()));
        return 1;
    }
    // Under the subnet store's lock, so a change the daemon makes meanwhile
    // (a rotated seed, say) is kept.
    auto saved = store::subnet_store_update([&](store::SubnetStore& store) {
        store::SubnetRecord* held = store::subnet_store_find(store, subnet);
        if (!held) return false;
        held->mode = adopted;
        return true;
    });
    if (!saved) {
        refresh_line(
            fmt::format("SUBNET_SAVE:{}: {} \u2014 the new posture IS enforced; the declaration will still "
                        "read as pending "
                        "until this is fixed.",
                        subnet, saved.error().text()));
        return 1;
    }
    refresh_out(
        fmt::format("adopted: this node now falls back to {} for {}; the rules you set here are unchanged",
                    word, subnet));
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_access_refresh(Command& cmd) {
    cmd.arg(positional(&AccessRefresh::subnet)
                .required()
                .help("The subnet whose captured fallbacks to refresh"))
        .arg(positional(&AccessRefresh::id).required().help(calling_id_help));
    auth_flags_define(cmd);
    engine_room_about(
        cmd,
        "Re-read the subnet-wide access fallbacks this node captured when it joined, after the subnet's mode "
        "has changed",
        "Updates only the fallbacks the subnet supplies, never the access rules you set on this node, which "
        "stay yours. Only this node's engine room may run it, and only for a subnet it has been empowered "
        "over.");
}

}  // namespace vyn::cli::api_verb
