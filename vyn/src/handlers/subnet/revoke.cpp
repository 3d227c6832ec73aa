// `vyn subnet revoke`: resolve the targets, prove the admin authority of every
// affected subnet and capture its replacement admin key, and only then write,
// in a fixed order whose failure lines say what is already on disk: the
// rotation schedule, the roster tombstones, the registry snapshots, and (when
// forced) the rotated seeds.
#include "vyn/cli/handlers/subnet/revoke.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "vyn/cli/groups/subnet.hpp"
#include "vyn/cli/handlers/subnet/code.hpp"
#include "vyn/cli/handlers/subnet/definitions.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/give_back.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet/rotation_pending.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/raw_keys.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

namespace {

// The targets as distinct member keys, in the order they resolved; each
// target that names nothing, this node, or several members is said and skipped.
std::vector<std::string> resolve_revoke_targets(const store::RosterStore& roster, std::string_view own_id,
                                                std::span<const std::string> targets) {
    // Refused targets do not stop the others: with one good name and one unknown one, the unknown
    // is reported and the good one is still revoked. The same member named once by label and once
    // by prefix resolves to one key, and the repeat is dropped without a message.
    std::vector<std::string> resolved;
    for (const auto& target : targets) {
        const auto matches = match_roster_identities(roster, target);
        if (matches.empty())
            (void)proto::emit_line(
                fmt::format("NO_MATCH:{} — no member identity matches (hex, prefix, or label)", target));
        else if (matches.size() > 1)
            (void)proto::emit_line(fmt::format("AMBIGUOUS:{} — several identities match: {} (use a longer prefix)",
                                               target, fmt::join(matches, ", ")));
        else if (!own_id.empty() && matches.front() == own_id)
            (void)proto::emit_line(fmt::format(
                "OWN_IDENTITY:{} — revoke removes OTHER nodes; use `vyn subnet leave` to exit a subnet", target));
        else if (std::ranges::find(resolved, matches.front()) == resolved.end())
            resolved.push_back(matches.front());
    }
    return resolved;
}

// An empty result means the key could not be loaded or created. The caller tests for that before
// comparing, so an empty id is never matched against a member.
std::string revoke_own_node_id(const std::filesystem::path& home) {
    auto key = store::node_key_load_or_create_at(store::node_key_path_in(home));
    return key ? proto::public_key_hex(key->public_key()) : std::string();
}

}  // namespace

// Returns nothing when the gate is passed and otherwise the full line to print. It runs before any
// store is written, which is what lets each refusal say that nothing was changed.
std::optional<std::string> revoke_admin_gate(std::string_view subnet, const store::SubnetSeed& admin_seed) {
    if (!sys::stdin_is_terminal())
        return fmt::format(
            "REVOKE_REQUIRES_ADMIN_PROOF:{} — eviction requires typing the subnet's current ADMIN code (and then "
            "capturing the replacement key), which needs an interactive terminal. Nothing was changed.",
            subnet);
    // Raw input is entered once and the same handle serves all the attempts.
    auto raw = sys::RawStdin::enter();
    if (!raw)
        return fmt::format("REVOKE_ADMIN_PROOF_UNAVAILABLE:{}: {}. Nothing was changed.", subnet,
                           raw.error().message());
    const std::string prompt = fmt::format(
        "current ADMIN code for '{}' (eviction requires the admin key; Esc cancels): ", subnet);
    // Only a wrong code uses up an attempt; a failed read or a cancel ends the gate at once. The
    // clock is read again for each answer, so a code is judged at the time it was entered, not
    // when the prompt first appeared. After the third miss the loop ends and the final refusal is
    // returned.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto answer = raw_prompt_line(*raw, prompt);
        if (answer.kind == RawLine::Failed)
            return fmt::format("REVOKE_ADMIN_PROOF_UNAVAILABLE:{}: {}. Nothing was changed.", subnet, answer.text);
        if (answer.kind == RawLine::Cancelled)
            return fmt::format("REVOKE_CANCELLED:{} — the admin gate was not passed; nothing was changed.", subnet);
        if (admin_code_matches(admin_seed, answer.text, static_cast<std::uint64_t>(std::time(nullptr))))
            return std::nullopt;
        (void)proto::emit_line(fmt::format(
            "wrong code (attempt {}/3) — the ADMIN entry's current code, not the member one", attempt));
    }
    return fmt::format("REVOKE_ADMIN_PROOF_FAILED:{} — three wrong codes; nothing was changed.", subnet);
}

// The exit code is 0 when the revoke stands, 1 when it was refused or a store could not be
// written. The interactive parts come in through steps, so this function holds only the order of
// proofs and writes. That order matters to a maintainer: each failure message names what is
// already on disk, so moving a write means changing the messages after it.
int subnet_revoke_in(const TrustRun& run, const RevokeSteps& steps, std::span<const std::string> targets,
                     bool force_rotate) {
    if (auto stop = trust_elevation_step(run, "revoking a node and rotating the seed")) return *stop;

    const auto roster_file = store::roster_path_in(run.home);
    const store::RosterStore roster = store::roster_store_load_at(roster_file);
    const std::vector<std::string> resolved = resolve_revoke_targets(roster, revoke_own_node_id(run.home), targets);
    if (resolved.empty()) {
        (void)proto::emit_line("NOTHING_REVOKED — no target resolved to a member identity");
        return 1;
    }

    // Subnet name → its revokees, the subnets in name order.
    std::map<std::string, std::vector<std::string>> by_subnet;
    // Turns the list of nodes into work per subnet. With A in "home" and "lab" and B in "lab", the
    // map holds home → {A} and lab → {A, B}, and a second row for the same node and subnet adds
    // nothing. Gates, schedule and tombstones below all walk this map, so they agree on the
    // subnets affected.
    for (const auto& member : roster.members) {
        if (std::ranges::find(resolved, member.pubkey_hex) == resolved.end()) continue;
        auto& revokees = by_subnet[member.subnet];
        if (std::ranges::find(revokees, member.pubkey_hex) == revokees.end()) revokees.push_back(member.pubkey_hex);
    }
    if (by_subnet.empty()) {
        (void)proto::emit_line("NOTHING_REVOKED — resolved identities are not members of any subnet");
        return 1;
    }

    const store::SubnetStore subnets = store::subnet_store_read(store::subnet_path_in(run.home));
    const auto pending_file = store::rotation_pending_path_in(run.home);
    const store::RotationPending pending = store::rotation_pending_read(pending_file);

    // Every gate and capture comes before the first write: a refusal here
    // leaves every store as it was.
    std::map<std::string, store::SubnetSeed> replacements;
    // One proof and one capture per subnet, in name order. A refusal at the second subnet also
    // abandons the first, although its gate was passed, because the replacements so far exist only
    // in memory.
    for (const auto& [subnet, revokees] : by_subnet) {
        const store::SubnetRecord* record = store::subnet_store_find(subnets, subnet);
        // A subnet with no record here and one whose record holds no admin seed end up the same:
        // no gate and no replacement key. It still stays in by_subnet, so it is scheduled and its
        // revokees get tombstones.
        const auto admin = record ? store::subnet_record_admin_seed(*record) : std::nullopt;
        if (!admin) {
            (void)proto::emit_line(fmt::format(
                "REVOKE_NO_ADMIN_KEY:{} — this subnet predates the two-key model, so there is no admin authority "
                "to prove or to rotate; proceeding on elevation alone.",
                subnet));
            continue;
        }
        if (auto refusal = steps.admin_gate(subnet, *admin)) {
            (void)proto::emit_line(*refusal);
            return 1;
        }
        // A key already parked by an earlier revoke in the window is captured again instead of a
        // new one, so both revokes lead to the same admin key and the one captured first stays
        // good. Note that value_or evaluates its argument either way, so fresh_seed runs even when
        // its result is dropped.
        const store::SubnetSeed replacement =
            store::rotation_pending_admin_seed(pending, subnet).value_or(steps.fresh_seed());
        if (auto refusal = steps.capture(subnet, replacement)) {
            (void)proto::emit_line(*refusal);
            return 1;
        }
        replacements.emplace(subnet, replacement);
    }

    const std::uint64_t now_ms = run.now_ms();
    // Forcing makes the entry due immediately rather than skipping it. If the process stops or the
    // seed write fails further down, the entry is still there for the daemon to act on.
    const std::uint64_t deadline = force_rotate ? now_ms : now_ms + revoke_coalesce_window_ms;
    // A key parked by another revoke since the load would be adopted in place
    // of the one just captured, and the subnet's administration lost with it:
    // that schedule is refused whole.
    std::optional<std::string> parked_elsewhere;
    // Runs on the pending store as it is at the time of the update, which may differ from the copy
    // read before the prompts. Every subnet is scheduled first and the keys are parked after that;
    // returning false on a mismatch gives up the entries made in this same callback.
    auto scheduled = store::rotation_pending_update_at(pending_file, [&](store::RotationPending& p) {
        for (const auto& [subnet, revokees] : by_subnet)
            store::rotation_schedule(p, subnet, revokees, deadline);
        for (const auto& [subnet, key] : replacements) {
            (void)store::rotation_set_pending_admin(p, subnet, key);
            // The result of the setter is ignored and the key is read back instead: what counts is
            // whether the parked key is the one the user has just captured, not whether this call
            // was the one to park it.
            if (store::rotation_pending_admin_seed(p, subnet) != key) {
                parked_elsewhere = subnet;
                return false;
            }
        }
        return true;
    });
    if (!scheduled) {
        (void)proto::emit_line(
            fmt::format("REVOKE_FAIL: rotation schedule: {} (nothing was changed)", scheduled.error().text()));
        return 1;
    }
    // A callback that declines is not an error of the update, so the test on scheduled passes and
    // this case needs its own check.
    if (parked_elsewhere) {
        (void)proto::emit_line(fmt::format(
            "REVOKE_FAIL: rotation schedule: another revoke parked a different admin key for '{}' meanwhile "
            "(nothing was changed) — run the revoke again",
            *parked_elsewhere));
        return 1;
    }

    // Uses the same clock reading as the deadline, cut to whole seconds.
    const std::string stamp = std::to_string(now_ms / 1000);
    // Comes after the schedule, so a node is never locked out here without a rotation already on
    // record for its subnet. A failure at this point leaves that schedule in place, as the message
    // says.
    auto tombstoned = store::roster_store_update_at(roster_file, [&](store::RosterStore& r) {
        const std::size_t before = r.tombstones.size();
        for (const auto& [subnet, revokees] : by_subnet)
            for (const auto& key : revokees)
                store::roster_add_tombstone(r, subnet, key, stamp);
        return r.tombstones.size() != before;
    });
    if (!tombstoned) {
        (void)proto::emit_line(fmt::format("REVOKE_FAIL: roster: {} (rotation schedule already written)",
                                           tombstoned.error().text()));
        return 1;
    }

    (void)registry_snapshots_drop_nodes(store::registry_dir_in(run.home), resolved);

    // Taken from by_subnet, not from replacements, so subnets without an admin key are named and
    // rotated as well. The order is by name.
    std::vector<std::string> affected;
    for (const auto& entry : by_subnet)
        affected.push_back(entry.first);

    // The other members learn of the revocation now, not at their next
    // connection: the daemon's next registry pass, which this trigger asks
    // for, dials every member it is connected to, and the roster exchange of
    // that connection carries the tombstone. A member that holds it refuses
    // the node at once.
    (void)store::write_atomic(store::advertise_now_path_in(run.home), "");

    // The unforced path ends here with no seed changed on disk; the rotation is left to the entry
    // scheduled above.
    if (!force_rotate) {
        (void)proto::emit_line(fmt::format(
            "REVOKED:{} node(s); rotation of BOTH seeds scheduled for [{}] within ~1h (revokes in the window "
            "coalesce to one bump; the new admin key you just captured is parked and adopted at the close). The "
            "tombstone already locks them out here, and the daemon pushes it to every member it is connected to "
            "(the others take it when they next connect); benign offliners auto-heal across the rotation, revoked "
            "nodes must re-pair. Use --force-rotate-seed to rotate now.",
            resolved.size(), fmt::join(affected, ", ")));
        return 0;
    }

    std::vector<std::string> rotated;
    // The list is emptied on entry so that it describes this run of the callback alone. Subnets
    // that could not be rotated are left out of it, and that list decides both which schedule
    // entries are cleared and what the final line reports.
    auto rotation = store::subnet_store_update_at(store::subnet_path_in(run.home), [&](store::SubnetStore& s) {
        rotated.clear();
        for (const auto& subnet : affected) {
            // Stays empty for a subnet that had no admin key to prove, so no replacement is handed
            // to the rotation for it.
            std::optional<store::SubnetSeed> admin;
            if (auto it = replacements.find(subnet); it != replacements.end()) admin = it->second;
            if (store::subnet_store_rotate_seed(s, subnet, admin)) rotated.push_back(subnet);
        }
        return !rotated.empty();
    });
    // By now the schedule, the tombstones and the snapshots have been dealt with, so only the
    // immediate rotation is missing; the due entry is deliberately still in place because it is
    // cleared after this check.
    if (!rotation) {
        (void)proto::emit_line(
            fmt::format("REVOKE_FAIL: seed rotation: {} (tombstones already written)", rotation.error().text()));
        return 1;
    }
    // An entry left behind is due at once, and the daemon would rotate these
    // subnets a second time: said, though the revoke itself stands.
    auto cleared = store::rotation_pending_update_at(pending_file, [&](store::RotationPending& p) {
        bool changed = false;
        // The removal stands to the left of || so that it runs for each subnet. With the operands
        // swapped, removing "home" would set changed to true and the call for "lab" would be
        // skipped, leaving its entry due. Only subnets in rotated are cleared; one that was not
        // rotated keeps its entry.
        for (const auto& subnet : rotated)
            changed = store::rotation_remove(p, subnet) || changed;
        return changed;
    });
    // A warning and not a failure: the seeds have been rotated, so the exit code stays 0.
    if (!cleared)
        (void)proto::emit_line(fmt::format(
            "REVOKE_WARN: rotation-pending not cleared: {} — the daemon may rotate again", cleared.error().text()));
    (void)proto::emit_line(fmt::format(
        "REVOKED:{} node(s); BOTH seeds rotated NOW for [{}] (admin key = the one you just captured). Revoked nodes "
        "are locked out and must re-pair; benign offliners that missed this rotation must re-pair too (forced "
        "rotation skips the re-seed grace).",
        resolved.size(), fmt::join(rotated, ", ")));
    return 0;
}

// Both arguments are bound to fields of Revoke, which handle_revoke passes on unchanged. The
// positional is required and repeatable, so one command can name several nodes and still make one
// schedule update.
void subnet_action::define_revoke(Command& cmd) {
    describe(cmd, "Revoke node(s) fleet-wide and rotate the subnet seed",
             "The real revocation (vs `prune`'s local cleanup): writes a PROPAGATING roster "
             "tombstone now — so "
             "every member drops the node within a roster round — then schedules one seed "
             "rotation at the close "
             "of a coalescing window (default 1h); further revokes in the window join the same "
             "rotation (one "
             "epoch bump). Benign offliners auto-heal across the rotation (re-seed grace); the "
             "revoked node is "
             "locked out and must re-pair. Each target is a pubkey hex, an unambiguous prefix, "
             "or a label. Gated "
             "behind OS elevation.")
        .arg(positional(&Revoke::nodes)
                 .required()
                 .repeatable()
                 .help("The identities to revoke: pubkey hex, unambiguous prefix, or label"))
        .arg(flag(&Revoke::force_rotate_seed)
                 .help("Rotate the seed immediately instead of at the window's close — the "
                       "compromised-node "
                       "path (a benign offliner may then fall behind and must re-pair rather than "
                       "re-seed)"));
}

int subnet_action::handle_revoke(const Revoke& revoke, const Invocation&) {
    auto home = store::elevated_run_home();
    if (!home) {
        (void)proto::emit_line(fmt::format("REVOKE_FAIL: the home cannot be found: {} (nothing was changed)",
                                           home.error().text()));
        return 1;
    }
    const TrustRun run{home->home, !needs_elevation(is_elevated()), rerun_elevated_same_args, trust_now_ms};
    // The real steps for an interactive run: the typed code as gate, the capture proof marked as a
    // rotation, and a newly made seed.
    const RevokeSteps steps{
        revoke_admin_gate,
        [](std::string_view subnet, const store::SubnetSeed& key) {
            return admin_key_capture_proof(subnet, key, "rotation");
        },
        store::new_subnet_seed,
    };
    // The exit code is kept until the home has been given back, so that step also follows a
    // refusal.
    const int code = subnet_revoke_in(run, steps, revoke.nodes, revoke.force_rotate_seed);
    give_back_elevated_home(*home);
    return code;
}

}  // namespace vyn::cli
