// `vyn subnet create`: mint in memory, prove the admin key was captured, then
// save the subnet and its captured mode, and only then print the member key.
#include "vyn/cli/handlers/subnet/create.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iostream>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/subnet.hpp"
#include "vyn/cli/handlers/subnet/code.hpp"
#include "vyn/cli/handlers/subnet/definitions.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/give_back.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/home_subnet.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::cli {

namespace {

// Saves the minted record under the store's lock: a subnet of that name another
// process saved since the load wins, and this mint is refused whole.
std::optional<std::string> save_minted(const std::filesystem::path& home, const store::SubnetRecord& minted) {
    bool taken = false;
    auto saved = store::subnet_store_update_at(store::subnet_path_in(home), [&](store::SubnetStore& s) {
        if (store::subnet_store_find(s, minted.name)) {
            taken = true;
            return false;
        }
        s.subnets.push_back(minted);
        return true;
    });
    if (!saved)
        return fmt::format("SAVE_FAIL: freshly minted subnet not persisted: {}", saved.error().text());
    if (taken)
        return fmt::format("SUBNET_EXISTS:{0} — already a member; `vyn subnet show-code {0}` shows its code",
                           minted.name);
    return std::nullopt;
}

// The declared mode becomes this node's own enforced fallback for the subnet.
void capture_declared_mode(const std::filesystem::path& home, const store::SubnetRecord& minted) {
    const store::AccessMode mode = minted.mode.value_or(store::AccessMode::Open);
    auto updated = policy::access::access_store_update_at(
        store::access_path_in(home), [&](policy::access::AccessStore& a) {
            if (policy::access::access_has_captured_subnet(a, minted.name)) return false;
            policy::access::access_capture_subnet_mode(a, minted.name, mode);
            return true;
        });
    if (!updated)
        (void)proto::emit_line(
            fmt::format("CAPTURE_FAIL: subnet '{0}' was created, but its declared mode '{1}' is NOT enforced "
                        "on this node: {2} "
                        "— this node falls back to OPEN for '{0}' until `vyn api access-refresh {0}` is run "
                        "from its engine "
                        "room",
                        minted.name, minted.mode ? store::access_mode_word(*minted.mode) : "(unstated)",
                        updated.error()));
}

}  // namespace

std::vector<std::string> adopt_homeless_endpoints_in(const std::filesystem::path& home) {
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    // The records are homed under their own locks; the sync lists are then
    // seeded under the visibility store's, so a change made meanwhile stays.
    store::VisibilityStore scratch;
    auto adopted = store::adopt_homeless_endpoints(store::endpoint_root_dir_in(home), subnets, scratch);
    if (!adopted.empty()) {
        const std::string& name = subnets.subnets.front().name;
        (void)store::visibility_update_at(store::visibility_path_in(home), [&](store::VisibilityStore& v) {
            for (const auto& id : adopted)
                store::seed_sync_subnets(v, id, name);
        });
    }
    return adopted;
}

void sync_home_line(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    std::string joined;
    for (const auto& id : ids)
        joined += (joined.empty() ? "" : ", ") + id;
    (void)proto::emit_line(fmt::format("NOW THE SYNC HOME FOR: {}", joined));
}

std::string subnets_joined_text(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text = "vyn subnets joined\n";
    for (int i = 0; i < 18; ++i)
        text += "─";
    text += "\n";
    if (entries.empty()) text += "  (none)\n";
    for (const auto& [name, state] : entries)
        text += fmt::format("  {}: {}\n", name, state);
    for (int i = 0; i < 40; ++i)
        text += "─";
    text += "\n";
    return text;
}

DaemonOnline daemon_online_report(const std::filesystem::path& home) {
    if (daemon::daemon_probe_alive_in(home)) return {};
    // A standing operator stop declines the start, which says so and how to
    // lift it: the daemon is not coming online then.
    if (!store::operator_stop_standing_in(home))
        (void)proto::emit_line("vyn-core daemon is offline - coming online...");
    auto up = daemon::daemon_autostart_if_needed(daemon::daemon_control_for_home(home));
    if (!up) return {up.error().text()};
    (void)proto::emit_line(
        fmt::format("vyn-core daemon: online - {}", store::node_label().value_or("this node")));
    const bool connected =
        wire::broker_connect(daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker),
                             wire::now_unix_ms())
            .has_value();
    const auto attachments = store::attachment_store_load_at(store::attachment_store_path_in(home));
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& r : store::subnet_store_read(store::subnet_path_in(home)).subnets)
        entries.emplace_back(r.name, store::attachment_is_detached(attachments, r.name) ? "detached"
                                     : connected                                        ? "attached"
                                                                                        : "no connection");
    (void)proto::emit_block(subnets_joined_text(entries));
    return {};
}

int subnet_create_in(const CreateRun& run, std::string_view name, bool open, bool closed) {
    if (!run.elevated) {
        if (run.rerun_elevated)
            if (auto copy = run.rerun_elevated(); copy.handled) return copy.exit_code;
        (void)proto::emit_block(
            rerun_elevated_text(
                fmt::format("ELEVATION_REQUIRED: creating subnet '{}' reveals its joining secret — "
                            "re-run elevated (run as administrator / root)",
                            name),
                manual_rerun_command(run.home.string())) +
            "\n");
        return 3;
    }
    // The name becomes a file name; ':' is the store's own refusal, worded by it.
    if (!subnet_name_is_safe_segment(name)) {
        (void)proto::emit_line(unsafe_subnet_name_text(name));
        return 2;
    }
    auto subnets = store::subnet_store_read(store::subnet_path_in(run.home));
    if (store::subnet_store_find(subnets, name)) {
        SeedMaterial exists;
        exists.kind = SeedMaterial::Kind::AlreadyExists;
        exists.name = std::string(name);
        (void)proto::emit_line(render_show_code(exists, 0, true).headline);
        return 2;
    }
    std::optional<store::AccessMode> mode;
    if (open)
        mode = store::AccessMode::Open;
    else if (closed)
        mode = store::AccessMode::Closed;
    else
        mode = prompt_control_surface_mode(name);
    if (!mode) {
        (void)proto::emit_line(
            fmt::format("MODE_REQUIRED: subnet '{}' not created — its control-surface mode has no default "
                        "and must be stated: "
                        "re-run with `--open` (unlisted subjects allowed) or `--closed` (unlisted subjects "
                        "blocked unless a "
                        "rule allows)",
                        name));
        return 2;
    }
    const SeedMaterial material =
        subnet_seed_material(subnets, std::nullopt, SubnetMint{std::string(name), *mode});
    CodeOutcome outcome = render_subnet_created(material, run.now_secs(), true);
    if (!outcome.created) {
        (void)proto::emit_line(outcome.headline);
        return outcome.code;
    }
    if (material.admin_seed) {
        if (auto refusal = admin_key_capture_proof(material.name, *material.admin_seed, "create")) {
            (void)proto::emit_line(*refusal);
            pause_if_elevated();
            return 1;
        }
    }
    const store::SubnetRecord minted = *store::subnet_store_find(subnets, material.name);
    if (auto refused = save_minted(run.home, minted)) {
        (void)proto::emit_line(*refused);
        return refused->starts_with("SAVE_FAIL") ? 1 : 2;
    }
    capture_declared_mode(run.home, minted);
    const auto adopted = adopt_homeless_endpoints_in(run.home);
    // The subnet stands once saved, but a node whose daemon will not start
    // serves no joiner: the create fails, and `vyn subnet show-code` shows the
    // member key once the daemon runs.
    if (auto online = run.bring_daemon_online(run.home); online.start_failure) {
        (void)proto::emit_line(fmt::format("DAEMON_START_FAIL: {}", *online.start_failure));
        return 1;
    }
    if (outcome.body) {
        print_stdout(*outcome.body);
        std::cout.flush();
    }
    (void)proto::emit_line(outcome.headline);
    sync_home_line(adopted);
    pause_if_elevated();
    return 0;
}

void subnet_action::define_create(Command& cmd) {
    describe(cmd, "Mint a fresh subnet and print its joining material",
             "This node becomes the sole seed-holder. Mints BOTH subnet keys — the "
             "member key (current 6-digit "
             "code, `otpauth://` URI, terminal QR) and the admin key, whose "
             "provisioning material is shown HERE "
             "AND NOWHERE ELSE, EVER: scan it now or the subnet has no admin "
             "authority. Also states the subnet's "
             "control-surface mode — asked with no preselection unless "
             "`--open`/`--closed` says it outright. "
             "Gated behind OS elevation (the seed-reveal path).")
        .arg(positional(&Create::name).required().help("The new subnet's name"))
        .arg(flag(&Create::open)
                 .conflicts_with(&Create::closed)
                 .help("Unlisted subjects are ALLOWED on every control surface (today's fleet posture). "
                       "Skips the mode "
                       "question — for scripted creation"))
        .arg(flag(&Create::closed)
                 .help("Unlisted subjects are BLOCKED unless an explicit rule allows. Skips the "
                       "mode question — for scripted creation"));
}

int subnet_action::handle_create(const Create& create, const Invocation&) {
    auto home = store::elevated_run_home();
    if (!home) {
        (void)proto::emit_line(
            fmt::format("SAVE_FAIL: freshly minted subnet not persisted: {}", home.error().text()));
        return 1;
    }
    CreateRun run{home->home, !needs_elevation(is_elevated()),
                  [] { return static_cast<std::uint64_t>(std::time(nullptr)); }, daemon_online_report,
                  rerun_elevated_same_args};
    const int code = subnet_create_in(run, create.name, create.open, create.closed);
    give_back_elevated_home(*home);
    return code;
}

void subnet_action::define_show_code(Command& cmd) {
    describe(cmd, "Show a subnet's current 6-digit pairing code (+ URI and QR)",
             "The re-provisioning surface: prints the same joining material as `create` — current "
             "code, `otpauth://` URI, terminal QR, expiry. Gated behind OS elevation (or read the code "
             "from your authenticator app). With no name the node's sole subnet is used; if it holds "
             "several, the name is required (never guessed).")
        .arg(positional(&ShowCode::name)
                 .help("Which subnet's code to show. Required only when the node holds several"));
}

int subnet_action::handle_show_code(const ShowCode& show, const Invocation& invocation) {
    auto home = store::elevated_run_home();
    if (!home) {
        (void)proto::emit_line(fmt::format("NO_SUBNETS: the home cannot be found: {}", home.error().text()));
        return 1;
    }
    std::optional<std::string_view> name;
    if (show.name) name = *show.name;
    return subnet_show_code_in(home->home, name, invocation.json, !needs_elevation(is_elevated()),
                               static_cast<std::uint64_t>(std::time(nullptr)), rerun_elevated_same_args);
}

}  // namespace vyn::cli
