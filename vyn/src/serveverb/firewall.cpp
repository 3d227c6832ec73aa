/*
 * Checks that the host firewall admits the running LAN listener, and changes that admission only
 * from an elevated process. The after-up and after-stop entry points look at the current state
 * first in most cases; when it is not as wanted they either run the broker routine in this process
 * or ask for an elevated helper, handing over just the seed socket name. The broker routine takes
 * the host lock, asks the daemon what it is listening on, changes the admission, then asks again
 * before it reports success. Everything outside goes through the callbacks in LanFirewallEnv, so
 * the control flow here touches the platform only through them.
 */
#include "vyn/cli/serveverb/firewall.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/serve_client.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/sys/stdio.hpp"
#include "vyn/web/firewall/bootstrap_firewall.hpp"

namespace vyn::cli {

namespace {

constexpr std::string_view fw_not_identified = "broker did not report the actual listener identity";
constexpr std::string_view fw_changed_reconciling = "listener changed while admission was being reconciled";
constexpr std::string_view fw_changed_removing = "listener changed while admission was being removed";
constexpr std::string_view fw_clean_line = "LAN_FIREWALL_CLEAN: no bootstrap-owned firewall resource remains";
constexpr std::string_view fw_lock_busy = "another firewall helper is active or the host lock is unavailable";

void fw_report_reconciled(const LanFirewallEnv& env, const std::filesystem::path& binder,
                          std::uint16_t port) {
    env.out(
        fmt::format("LAN_FIREWALL_RECONCILED: observed bootstrap-owned TCP admission for {} port {}; "
                    "end-to-end reachability has not been tested",
                    binder.string(), port));
}

void fw_report_unverified(const LanFirewallEnv& env, std::string_view reason) {
    env.err(
        fmt::format("LAN_FIREWALL_UNVERIFIED: {}; this does not prove the listener unreachable. Rerun `vyn "
                    "serve lan --bootstrap` to retry admission.",
                    reason));
}

// For outcomes where admission may have been left behind, so the line carries the cleanup command;
// the plain unverified report suggests a rerun instead.
void fw_report_cleanup_unverified(const LanFirewallEnv& env, std::string_view reason) {
    env.err(
        fmt::format("LAN_FIREWALL_CLEANUP_UNVERIFIED: {}; bootstrap-owned TCP admission may remain. Cleanup "
                    "(elevated): {}",
                    reason, env.ops.cleanup_command()));
}

// Symlinks and dot segments are resolved before comparing, so /opt/vyn/../vyn/bin/vyn equals
// /opt/vyn/bin/vyn. When either path cannot be resolved, the two must match as written.
bool fw_same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ea, eb;
    auto ca = std::filesystem::weakly_canonical(a, ea);
    auto cb = std::filesystem::weakly_canonical(b, eb);
    if (ea || eb) return a == b;
    return ca == cb;
}

// The elevated run opens the firewall only for this executable, listening on
// a port that is really bound: whatever a socket claims, nothing else.
bool fw_is_own_listener(const LanFirewallEnv& env, const std::filesystem::path& binder, std::uint16_t port) {
    // Port 0 is no bound port. A relative binder would be resolved against this process's working
    // directory, which need not be the daemon's, so it is refused.
    if (port == 0 || !binder.is_absolute()) return false;
    auto own = env.own_executable();
    return own && fw_same_path(binder, *own);
}

// Each call sends a new status request, so two calls can give different answers; the broker
// routine relies on that to notice a listener that changed.
std::expected<daemon::ServeResult, std::string> fw_observe(const LanFirewallEnv& env,
                                                           std::string_view broker) {
    auto reply = daemon::serve_request_call(broker, daemon::serve_op::LanStatus{}, env.observe_timeout);
    if (!reply) return std::unexpected(reply.error().text());
    return std::move(*reply);
}

void fw_run_broker_here(const LanFirewallEnv& env) {
    auto name = env.seed_socket_name();
    if (!name) {
        fw_report_unverified(env, name.error());
        return;
    }
    (void)lan_firewall_broker(env, *name);
}

}  // namespace

FirewallOps platform_firewall_ops() {
    // The callbacks below share one platform object by shared_ptr, so it lives as long as any copy
    // of them does.
    auto platform = std::make_shared<const web::BootstrapFirewallPlatform>(web::bootstrap_firewall_platform());
    FirewallOps ops;
    // Where nothing is managed, nothing may be changed either, so no elevated
    // run is ever asked for.
    ops.mutation_disabled = []() -> std::optional<std::string> {
        // A value comes back on both paths, so with these operations the broker routine stops at
        // its mutation check, before it takes the lock.
        if (auto disabled = web::firewall_mutation_disabled()) return disabled;
        return std::string(firewall_unmanaged_reason);
    };
    ops.admission_observed = [platform](const std::filesystem::path& binder, std::uint16_t port) {
        return web::admission_verify(binder, port, *platform);
    };
    ops.reconcile_admission = [platform](const std::filesystem::path& binder, std::uint16_t port) {
        return web::admission_reconcile(binder, port, *platform);
    };
    ops.remove_admission = [platform] { return web::admission_cleanup(*platform); };
    ops.is_clean = [platform] { return web::admission_is_clean(*platform); };
    ops.cleanup_command = [platform] { return web::admission_cleanup_command(*platform); };
    return ops;
}

LanFirewallEnv default_lan_firewall_env() {
    LanFirewallEnv env;
    env.ops = platform_firewall_ops();
    env.is_elevated = [] { return sys::process_is_elevated(); };
    env.seed_socket_name = []() -> std::expected<std::string, std::string> {
        auto name = daemon::seed_socket_name();
        if (!name) return std::unexpected(name.error().text());
        return *name;
    };
    env.own_executable = []() -> std::optional<std::filesystem::path> {
        auto exe = sys::current_executable();
        if (!exe) return std::nullopt;
        return *exe;
    };
    // No elevated re-run on this platform: the firewall is never managed, so
    // the mutation switch answers first and this is not reached.
    env.run_self_elevated = [](const std::vector<std::string>&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no elevated re-run on this platform"));
    };
    env.host_lock_path = std::filesystem::path(firewall_host_lock_file);
    // Adds the newline itself, so callers pass the line without one.
    env.out = [](std::string_view line) {
        (void)sys::write_std(sys::StdStream::Out, std::string(line) + "\n");
    };
    env.err = [](std::string_view line) { (void)proto::emit_line(line); };
    return env;
}

// Returns 0 only when an observation made after the change still agrees with the one before it;
// every other path reports a reason and returns 1. The checks on elevation, mutation and socket
// name come before the lock, so a refused run creates no lock directory and contacts no daemon.
int lan_firewall_broker(const LanFirewallEnv& env, std::string_view broker) {
    if (!env.is_elevated()) {
        fw_report_unverified(env, "the firewall helper requires elevation");
        return 1;
    }
    if (auto reason = env.ops.mutation_disabled()) {
        fw_report_unverified(env, *reason);
        return 1;
    }
    // The name is the one thing an unelevated caller hands in: only this
    // home's own seed socket is ever asked.
    auto own = env.seed_socket_name();
    if (!own || *own != broker) {
        fw_report_unverified(env, fmt::format("broker {} is not this home's seed socket", broker));
        return 1;
    }
    std::error_code lock_dir_ec;
    sys::create_dirs(env.host_lock_path.parent_path(), 0700, lock_dir_ec);
    // Does not queue behind another helper: contention is reported and the run ends. The lock
    // stays in scope until return, so it spans both observations and the change between them.
    auto lock = sys::FileLock::try_acquire(env.host_lock_path);
    if (!lock) {
        const std::string why =
            sys::is_lock_contention(lock.error()) ? std::string(fw_lock_busy) : lock.error().message();
        fw_report_cleanup_unverified(env, fmt::format("cannot serialize firewall repair: {}", why));
        return 1;
    }
    auto first = fw_observe(env, broker);
    if (!first) {
        fw_report_cleanup_unverified(env, fmt::format("cannot observe broker state: {}", first.error()));
        return 1;
    }
    // A listener reported without its binder matches neither this branch nor the stopped one, and
    // ends at the not-identified report with nothing changed.
    if (auto* up = std::get_if<daemon::serve_outcome::LanUp>(&*first); up && up->binder) {
        const std::filesystem::path binder(*up->binder);
        if (!fw_is_own_listener(env, binder, up->port)) {
            fw_report_unverified(env,
                                 fmt::format("broker reported binder {} port {}, not this executable on a "
                                             "bound port",
                                             binder.string(), up->port));
            return 1;
        }
        if (auto done = env.ops.reconcile_admission(binder, up->port); !done) {
            fw_report_unverified(env, done.error());
            return 1;
        }
        // The listener may stop or move while admission is being written. If it was on port 8443
        // before and is on 9000 now, the admission just made is for the wrong port, hence the
        // cleanup report. A failed second request leaves the pointer null and ends the same way.
        auto second = fw_observe(env, broker);
        const auto* again = second ? std::get_if<daemon::serve_outcome::LanUp>(&*second) : nullptr;
        if (!again || !again->binder || !fw_same_path(std::filesystem::path(*again->binder), binder) ||
            again->port != up->port) {
            fw_report_cleanup_unverified(env, fw_changed_reconciling);
            return 1;
        }
        fw_report_reconciled(env, binder, up->port);
        return 0;
    }
    if (std::holds_alternative<daemon::serve_outcome::LanStopped>(*first)) {
        if (auto removed = env.ops.remove_admission(); !removed) {
            fw_report_cleanup_unverified(env, removed.error());
            return 1;
        }
        // A listener that came up during the removal may have lost its admission, so clean is
        // claimed only if it is still stopped; otherwise the report points to a rerun.
        auto second = fw_observe(env, broker);
        if (second && std::holds_alternative<daemon::serve_outcome::LanStopped>(*second)) {
            env.out(fw_clean_line);
            return 0;
        }
        fw_report_unverified(env, fw_changed_removing);
        return 1;
    }
    fw_report_unverified(env, fw_not_identified);
    return 1;
}

void lan_firewall_after_up(const LanFirewallEnv& env, const std::optional<std::filesystem::path>& binder,
                           std::uint16_t port, bool bootstrap) {
    if (!binder) {
        fw_report_unverified(env, "broker did not report its actual binder executable");
        return;
    }
    // Goes straight to reconciling, without looking whether admission is already there.
    if (bootstrap && env.is_elevated() && !env.ops.mutation_disabled()) {
        fw_run_broker_here(env);
        return;
    }
    std::string reason;
    // Two layers: the outer result says whether the check could be made, the inner bool whether
    // admission matches this binder and port.
    auto observed = env.ops.admission_observed(*binder, port);
    if (observed && *observed) {
        fw_report_reconciled(env, *binder, port);
        return;
    }
    reason =
        observed ? std::string("owned admission is absent or does not match the listener") : observed.error();
    if (bootstrap) {
        // With elevation unchanged, this is reached when mutation is disabled, since the shortcut
        // above took the other case. The broker routine then reports the disabling reason in place
        // of the one found here.
        if (env.is_elevated()) {
            fw_run_broker_here(env);
            return;
        }
        request_elevated_firewall_run(env);
    }
    fw_report_unverified(env, reason);
}

// Unlike the after-up path, this has no bootstrap condition: leftover admission, or a failed
// check, leads to an elevated attempt each time.
void lan_firewall_after_stop(const LanFirewallEnv& env) {
    auto clean = env.ops.is_clean();
    if (clean && *clean) {
        env.out(fw_clean_line);
        return;
    }
    const std::string reason = clean ? std::string("owned firewall resources remain") : clean.error();
    if (env.is_elevated()) {
        fw_run_broker_here(env);
        return;
    }
    request_elevated_firewall_run(env);
    // Printed even when the helper was launched, because its result is not known here.
    fw_report_cleanup_unverified(env, reason);
}

void request_elevated_firewall_run(const LanFirewallEnv& env) {
    if (auto reason = env.ops.mutation_disabled()) {
        env.err(fmt::format("LAN_FIREWALL_MUTATION_DISABLED: {}", *reason));
        return;
    }
    auto name = env.seed_socket_name();
    // Starts as a failure, so a missing socket name ends in the same elevation-unavailable line as
    // a denied launch.
    std::expected<void, std::string> launched = std::unexpected(std::string());
    if (name) launched = env.run_self_elevated({"serve", "lan-firewall", "--broker", *name});
    if (launched)
        env.err(
            "LAN_FIREWALL_REPAIR_REQUESTED: the elevated helper reports its observed result; launching it is "
            "not "
            "proof of admission or cleanup");
    else
        env.err("LAN_FIREWALL_ELEVATION_UNAVAILABLE: elevation was denied, cancelled, or unavailable");
}

}  // namespace vyn::cli
