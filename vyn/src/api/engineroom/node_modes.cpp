// `vyn api access-node-mode` and `access-node-surface-mode`: the engine room
// sets this node's own default posture, or its posture for one control
// surface. Each change is one locked update of access.json.
#include <fmt/format.h>

#include <expected>
#include <functional>

#include "vyn/cli/api/engine_room.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/policy/access/access_records.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/access/surfaces.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

namespace {

void node_mode_line(std::string_view text) {
    (void)proto::emit_line(text);
}

void node_mode_out(std::string_view text) {
    (void)sys::write_std(sys::StdStream::Out, fmt::format("{}\n", text));
}

// The store is loaded under its lock and handed to `change`; a store that does
// not load never reaches it. Says which of the two failures it was.
struct NodeModeWrite {
    bool reached = false;  // the store loaded and `change` ran
    std::expected<void, std::string> outcome;
};

NodeModeWrite node_mode_update(const std::function<bool(policy::access::AccessStore&)>& change) {
    NodeModeWrite write;
    write.outcome = policy::access::access_store_update([&](policy::access::AccessStore& access) {
        write.reached = true;
        return change(access);
    });
    return write;
}

void node_mode_degraded(const std::string& error) {
    node_mode_line(fmt::format("ACCESS_DEGRADED: {}", error));
    node_mode_line("ACCESS_UNCHANGED: nothing was written");
}

}  // namespace

int api_access_node_mode(store::AccessMode mode, std::string_view id, const AuthFlags& auth) {
    if (int refused = engine_room_refusal(engine_room_caller_check(id, auth), id)) return refused;
    // Written every time, even when the node holds the mode already.
    auto write = node_mode_update([&](policy::access::AccessStore& access) {
        policy::access::set_all_mode(access.node.modes, mode);
        return true;
    });
    if (!write.outcome) {
        if (!write.reached) {
            node_mode_degraded(write.outcome.error());
        } else {
            node_mode_line(fmt::format("ACCESS_SAVE:node: {}", write.outcome.error()));
        }
        return 1;
    }
    node_mode_out(fmt::format("this node's default posture is now {}", store::access_mode_word(mode)));
    return 0;
}

int api_access_node_surface_mode(std::string_view surface, Posture mode, std::string_view id,
                                 const AuthFlags& auth) {
    if (int refused = engine_room_refusal(engine_room_caller_check(id, auth), id)) return refused;
    if (!policy::access::surface_table_find(surface)) {
        std::string vocabulary;
        for (const auto& row : policy::access::surface_table()) {
            if (!vocabulary.empty()) vocabulary += ", ";
            vocabulary += row.name;
        }
        node_mode_line(fmt::format(
            "ACCESS_UNKNOWN_SURFACE:{} is not a control surface. The vocabulary is: {}. Nothing was changed.",
            surface, vocabulary));
        return 1;
    }

    enum class Result { Changed, AlreadyCurrent };
    Result result = Result::Changed;
    auto write = node_mode_update([&](policy::access::AccessStore& access) {
        auto& modes = access.node.modes;
        if (mode == Posture::Unset) {
            if (!policy::access::clear_surface_mode(modes, surface)) {
                result = Result::AlreadyCurrent;
                return false;
            }
            return true;
        }
        const auto wanted = mode == Posture::Closed ? store::AccessMode::Closed : store::AccessMode::Open;
        if (policy::access::surface_mode(modes, surface) == wanted) {
            result = Result::AlreadyCurrent;
            return false;
        }
        policy::access::set_surface_mode(modes, surface, wanted);
        return true;
    });
    if (!write.outcome) {
        if (!write.reached) {
            node_mode_degraded(write.outcome.error());
        } else {
            node_mode_line(fmt::format("ACCESS_SAVE:node:{}: {}", surface, write.outcome.error()));
        }
        return 1;
    }

    if (mode == Posture::Unset) {
        if (result == Result::AlreadyCurrent)
            node_mode_out(fmt::format("already current: this node sets no {} posture of its own", surface));
        else if (policy::access::surface_on_by_default(surface))
            node_mode_out(
                fmt::format("this node no longer sets its own {0} posture \u2014 {0} is on by default, so it "
                            "is on again unless "
                            "a deny names it",
                            surface));
        else
            node_mode_out(
                fmt::format("this node no longer sets its own {} posture \u2014 this node's default posture "
                            "governs it again",
                            surface));
        return 0;
    }
    const auto word = mode == Posture::Closed ? "closed" : "open";
    if (result == Result::AlreadyCurrent)
        node_mode_out(fmt::format("already current: this node's {} posture is {}", surface, word));
    else
        node_mode_out(
            fmt::format("this node's {} posture is now {}; every other surface is unchanged", surface, word));
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_access_node_mode(Command& cmd) {
    cmd.arg(positional(&AccessNodeMode::mode)
                .required()
                .one_of({"open", "closed"})
                .help("`open` (callers allowed unless a rule denies) or `closed` (callers blocked unless a "
                      "rule allows)"))
        .arg(positional(&AccessNodeMode::id).required().help(calling_id_help));
    auth_flags_define(cmd);
    engine_room_about(cmd, "Set this node's own default posture for callers no rule names",
                      "Only this node's engine room may run it. It sets the node-wide default; the rules you "
                      "wrote for particular endpoints and nodes are untouched.");
}

void define_access_node_surface_mode(Command& cmd) {
    cmd.arg(positional(&AccessNodeSurfaceMode::surface)
                .required()
                .help("The control surface to set a posture for (`DISCOVER`, `MSG`, …)"))
        .arg(positional(&AccessNodeSurfaceMode::mode)
                 .required()
                 .one_of({"open", "closed", "unset"})
                 .help("`open`, `closed`, or `unset` (remove this node's entry)"))
        .arg(positional(&AccessNodeSurfaceMode::id).required().help(calling_id_help));
    auth_flags_define(cmd);
    engine_room_about(
        cmd, "Set this node's own posture for ONE control surface",
        "Only this node's engine room may run it. `unset` removes this node's entry for the surface, which "
        "is "
        "not the same as `open`: a surface that is on by default is on again, and an ordinary one falls back "
        "to this node's default posture.");
}

}  // namespace vyn::cli::api_verb
