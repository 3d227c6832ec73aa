/*
 * Moves an endpoint's id in up to three places: the perch directories, the context store branch
 * and the daemon's auto-start entry. Both ids and the target branch are checked before anything is
 * touched, then the three steps run in that order, and a failing step ends the run with its own
 * message. The context store is reached through two callbacks that may be absent, in which case
 * that step is left out. A rerun after a failed context step finds no perch under the old id and
 * finishes from the branch that is still there.
 */
#include "vyn/cli/handlers/endpoint/rename.hpp"

#include <fmt/format.h>

#include <memory>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/rename/endpoint_rename.hpp"

namespace vyn::cli {

namespace {

// The context store keeps an agent under a prefixed branch name: the id scout is looked up as
// a-scout. The callbacks' rename takes bare ids, so only the has_branch lookups go through here.
std::string context_branch_of(std::string_view id) {
    return fmt::format("a-{}", id);
}

// Prints the refusal and hands the code back, so a caller can refuse in one return statement. Code
// 2 marks an id that was refused, 1 a step that failed.
int rename_refuse(proto::Sink& err, std::string_view line, int code) {
    (void)proto::emit_line(err, line);
    return code;
}

// Two lines: the failure and the rerun that recovers from it.
int rename_refuse_block(proto::Sink& err, std::string_view text, int code) {
    (void)proto::emit_block(err, text);
    return code;
}

// The startup default names the id too: left behind, every daemon start would
// bring up a session under the old id. Nothing else of the rename is undone
// when it cannot move; the line says how to finish by hand.
bool rename_startup_default(std::string_view old_id, std::string_view new_id, proto::Sink& err) {
    // The format arguments are positional: 0 is the old id, 1 the new id and 2 the error. For a
    // renamed to b, the recovery text turns auto-start on for b and then off for a.
    auto moved = daemon::startup_endpoint_rename(old_id, new_id);
    if (moved) return true;
    (void)proto::emit_block(
        err, fmt::format("ERROR: renamed, but the auto-start entry still names {0}: {2}\nrecover: `vyn endpoint "
                         "auto-start {1}` then `vyn endpoint auto-start {0} --off`",
                         old_id, new_id, moved.error().text()));
    return false;
}

}  // namespace

// Builds both callbacks over a single opened store. The shared pointer keeps that store alive
// after this function returns, for as long as either callback exists. An open failure comes back
// as plain text, since the arm's callbacks speak in strings too.
std::expected<RenameContextArm, std::string> rename_context_open() {
    auto opened = store::context_store_open_tracked();
    if (!opened) return std::unexpected(opened.error().text());
    auto context = std::make_shared<const store::ContextStore>(std::move(*opened));
    RenameContextArm arm;
    arm.has_branch = [context](std::string_view branch) -> std::expected<bool, std::string> {
        auto has = store::branch_store_has_branch(context->branches, branch);
        if (!has) return std::unexpected(has.error().text());
        return *has;
    };
    arm.rename = [context](std::string_view old_id, std::string_view new_id) -> std::expected<void, std::string> {
        if (auto renamed = store::context_rename_agent(*context, old_id, new_id); !renamed)
            return std::unexpected(renamed.error().text());
        return {};
    };
    return arm;
}

// Returns 0 on success, 2 for an id that is refused and 1 for other failures. RENAMED lines reach
// out only when each step that applies has succeeded, so a script reading them never sees a
// half-done rename.
int endpoint_rename_run(const store::Path& root, std::string_view old_id, std::string_view new_id,
                        const std::optional<RenameContextArm>& context, proto::Sink& out, proto::Sink& err) {
    if (auto valid = proto::validate_endpoint_id(new_id); !valid)
        return rename_refuse(err, fmt::format("ERROR: invalid new id: {}", valid.error().text()), 2);
    // The old id names the directory that moves: it must not reach outside the root.
    if (auto valid = proto::validate_endpoint_id(old_id); !valid)
        return rename_refuse(err, fmt::format("ERROR: invalid old id: {}", valid.error().text()), 2);
    if (auto reserved = policy::engineroom::check_not_engine_room_id(new_id); !reserved)
        return rename_refuse(err, fmt::format("ENDPOINT_RENAME_RESERVED_ID:{}: {}", new_id, reserved.error()), 2);

    if (context) {
        // Asked before the perches move: a branch already named after the new id must stop the
        // rename while nothing has changed on disk.
        auto taken = context->has_branch(context_branch_of(new_id));
        if (!taken) return rename_refuse(err, fmt::format("ERROR: context store: {}", taken.error()), 1);
        if (*taken)
            return rename_refuse(err, fmt::format("ERROR: context branch already exists: a-{}", new_id), 1);
    }

    // The perches go first because the recovery path below depends on it: NotFound here, with the
    // old branch still present, is what identifies a rename that stopped halfway.
    auto moved = store::endpoint_rename(root, old_id, new_id);
    if (moved) {
        if (context)
            if (auto renamed = context->rename(old_id, new_id); !renamed)
                return rename_refuse_block(
                    err,
                    fmt::format("ERROR: perches renamed but context rename failed: {}\nrecover: rerun `vyn endpoint "
                                "rename {} {}` after fixing the cause (perch arm will report NotFound and the "
                                "context arm will retry)",
                                renamed.error(), old_id, new_id),
                    1);
        // Runs only after the context step, so a run that failed there has left the auto-start
        // entry on the old id for the rerun to move.
        if (!rename_startup_default(old_id, new_id, err)) return 1;
        // The result holds the nested perches without the endpoint itself. With two children,
        // three RENAMED lines are written and the count below reads 2 + 1 = 3.
        std::string lines = fmt::format("RENAMED:{}\n", new_id);
        for (const auto& child : *moved)
            lines += fmt::format("RENAMED:{}\n", child);
        (void)out.write_all(lines);
        (void)proto::emit_line(
            err, fmt::format("renamed {} -> {} ({} perch(es))", old_id, new_id, moved->size() + 1));
        return 0;
    }
    // Without perches the branch alone may carry the old id, either because an earlier run failed
    // at the context step or because there never was a perch. If that branch is missing too,
    // control falls through to the original NotFound error.
    if (moved.error().kind == store::RenameError::Kind::NotFound && context) {
        auto entry = context->has_branch(context_branch_of(old_id));
        if (!entry) return rename_refuse(err, fmt::format("ERROR: context store: {}", entry.error()), 1);
        if (*entry) {
            if (auto renamed = context->rename(old_id, new_id); !renamed)
                return rename_refuse(err, fmt::format("ERROR: context rename: {}", renamed.error()), 1);
            if (!rename_startup_default(old_id, new_id, err)) return 1;
            (void)proto::emit_line(err, fmt::format("renamed {} -> {} (context only; no perch)", old_id, new_id));
            return 0;
        }
    }
    return rename_refuse(err, fmt::format("ERROR: {}", moved.error().text()), 1);
}

void endpoint_action::define_rename(Command& cmd) {
    constexpr const char* about = "Rename an endpoint's logical id across its on-disk state";
    cmd.arg(positional(&Rename::old_id).required().help("The endpoint's current (bare) id"))
        .arg(positional(&Rename::new_id)
                 .required()
                 .help("The new (bare) id — charset-validated; `:`/`@` are reserved"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Rippled everywhere the id appears: the endpoint's perch dir, its nested companion/worker "
             "perches, and every record naming it. Refuses while the perch is live (stop it first)."}));
}

int endpoint_action::handle_rename(const Rename& rename, const Invocation&) {
    proto::FdSink out(1);
    proto::StderrSink err;
    auto root = store::endpoint_root_dir();
    if (!root) return rename_refuse(err, fmt::format("ERROR: {}", root.error().text()), 1);
    std::optional<RenameContextArm> context;
    // A store that does not open leaves the optional empty, and the run then renames without the
    // context checks and the context step.
    if (auto opened = rename_context_open()) context = *std::move(opened);
    return endpoint_rename_run(*root, rename.old_id, rename.new_id, context, out, err);
}

}  // namespace vyn::cli
