// `vyn subnet leave <NAME>`: this machine stops holding the subnet. The seed
// record and the registry snapshot go first, then the roster rows; the
// detached mark is tidied after, best-effort. Each store is changed under its
// own lock, so the daemon's writes in between are kept.
#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "vyn/cli/groups/subnet.hpp"
#include "vyn/cli/handlers/subnet/code.hpp"
#include "vyn/cli/handlers/subnet/definitions.hpp"
#include "vyn/cli/handlers/subnet/trust_cleanup.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/give_back.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::cli {

std::string trust_elevation_text(std::string_view activity) {
    return fmt::format(
        "ELEVATION_REQUIRED: {} mutates this machine's trust material — re-run elevated (run as administrator / "
        "root)",
        activity);
}

std::optional<int> trust_elevation_step(const TrustRun& run, std::string_view activity) {
    if (run.elevated) return std::nullopt;
    if (run.rerun_elevated)
        if (auto copy = run.rerun_elevated(); copy.handled) return copy.exit_code;
    (void)proto::emit_block(
        rerun_elevated_text(trust_elevation_text(activity), manual_rerun_command(run.home.string())) + "\n");
    return 3;
}

std::uint64_t trust_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

namespace {

// A name that cannot be a file name never had a snapshot, and is never joined
// into a path: an old record named "../x" must not remove a file outside the
// registry directory.
void remove_registry_snapshot(const std::filesystem::path& home, std::string_view name) {
    if (auto snapshot = store::registry_subnet_file(store::registry_dir_in(home), name)) {
        std::error_code ec;
        std::filesystem::remove(*snapshot, ec);
    }
}

}  // namespace

int subnet_leave_in(const TrustRun& run, std::string_view name) {
    if (auto stop = trust_elevation_step(run, "leaving a subnet")) return *stop;

    const auto subnet_file = store::subnet_path_in(run.home);
    // Without a store there is nothing to hold, and nothing to lock for. A store
    // that is there is read under its lock, where one that does not parse is
    // refused rather than taken for an empty one.
    std::error_code absent;
    bool held = std::filesystem::exists(subnet_file, absent);
    // The registry snapshot goes under the store's lock with the seed: the
    // daemon writes snapshots only for held subnets, under the same lock, so
    // one it was writing as the subnet went cannot come back after this.
    auto removed = held ? store::subnet_store_update_at(subnet_file,
                                                        [&](store::SubnetStore& s) {
                                                            held = store::subnet_store_remove(s, name);
                                                            if (held) remove_registry_snapshot(run.home, name);
                                                            return held;
                                                        })
                        : std::expected<void, store::SubnetStoreError>{};
    if (!removed) {
        (void)proto::emit_line(fmt::format("LEAVE_FAIL:{}: {}", name, removed.error().text()));
        return 1;
    }
    if (!held) {
        (void)proto::emit_line(fmt::format("NO_SUCH_SUBNET:{}", name));
        return 2;
    }

    std::size_t dropped = 0;
    auto roster = store::roster_store_update_at(store::roster_path_in(run.home), [&](store::RosterStore& r) {
        const std::size_t before = r.members.size();
        const std::size_t stones = r.tombstones.size();
        std::erase_if(r.members, [&](const store::RosterEntry& e) { return e.subnet == name; });
        std::erase_if(r.tombstones, [&](const store::Tombstone& t) { return t.subnet == name; });
        dropped = before - r.members.size();
        return dropped > 0 || stones != r.tombstones.size();
    });
    if (!roster) {
        (void)proto::emit_line(
            fmt::format("LEAVE_ROSTER_FAIL:{}: {} (membership already removed)", name, roster.error().text()));
        return 1;
    }

    (void)store::attachment_store_update_at(store::attachment_store_path_in(run.home),
                                            [&](store::AttachmentStore& a) {
                                                (void)store::attachment_set_detached(a, name, false);
                                            });
    (void)proto::emit_line(fmt::format(
        "LEFT:{} (seed removed, {} roster member(s) dropped). The remaining members still hold the old seed — "
        "rotate it there if this machine must not rejoin.",
        name, dropped));
    return 0;
}

void subnet_action::define_leave(Command& cmd) {
    describe(cmd, "Exit a subnet: drop its membership and trust material from this node",
             "Removes the subnet's seed, its trust rows, its serve-state, and its registry snapshot "
             "here. Gated behind OS elevation (membership exit destroys trust material). The remaining "
             "members still hold the old seed — rotate it there if this machine should not rejoin.")
        .arg(positional(&Leave::name).required().help("The held subnet to leave"));
}

int subnet_action::handle_leave(const Leave& leave, const Invocation&) {
    auto home = store::elevated_run_home();
    if (!home) {
        (void)proto::emit_line(fmt::format("LEAVE_FAIL:{}: {}", leave.name, home.error().text()));
        return 1;
    }
    const TrustRun run{home->home, !needs_elevation(is_elevated()), rerun_elevated_same_args, trust_now_ms};
    const int code = subnet_leave_in(run, leave.name);
    give_back_elevated_home(*home);
    return code;
}

}  // namespace vyn::cli
