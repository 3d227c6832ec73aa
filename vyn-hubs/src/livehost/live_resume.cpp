// The resumes of the live-agent host: the wake of an active live agent whose
// session is gone, and the restart resume of the broker-hosted endpoints that
// were online when the previous daemon went away. Both go through the harness
// host and leave a resume custody for the process they started.
#include <fmt/format.h>

#include "vyn/hubs/harnesshost/harness_host.hpp"
#include "vyn/hubs/livehost/live_host.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/custody/resume_custody.hpp"
#include "vyn/store/custody/stop_intent.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/sessions_log.hpp"

namespace vyn::hubs::livehost {

namespace {

std::optional<store::SessionEntry> last_session(const std::filesystem::path& dir) {
    auto tail = store::sessions_log_tail(dir, 1);
    if (tail.empty()) return std::nullopt;
    return std::move(tail.back());
}

}  // namespace

void live_resume(const LiveHostEnv& env, const std::filesystem::path& endpoint_dir, std::string_view id,
                 std::string_view adapter_spec, std::string_view session_id,
                 const std::optional<std::string>& cwd, const AdapterSet& adapters, std::string_view tag) {
    auto manifest =
        runtime::registry::load_manifest_file_option(adapters.entries, adapters.dir, adapter_spec);
    if (!manifest) return;
    // A resume template is fed only ids the harness reported: a session that
    // only ever carried its spawn provisional starts afresh under that id.
    const bool resume = !is_short_hex_id(session_id);
    std::optional<std::filesystem::path> dir_cwd;
    if (cwd) dir_cwd = std::filesystem::path(*cwd);
    auto spawned = harness_enter({env.broker_socket, std::string(id), std::string(adapter_spec),
                                  std::string(session_id), *manifest, std::move(dir_cwd), resume,
                                  adapter_install_dir(adapters, adapter_spec), std::nullopt});
    if (!spawned) {
        (void)store::info_set_host_error(
            endpoint_dir, fmt::format("{}-resume could not launch the harness: {}", tag, spawned.error()));
        live_line(env.out, fmt::format("{}_RESUME_FAIL:{}: {}", tag, id, spawned.error()));
        return;
    }
    if (spawned->pid)
        (void)store::resume_custody_set(endpoint_dir, *spawned->pid);
    else
        (void)store::resume_custody_clear(endpoint_dir);
    (void)store::info_set_host_error(endpoint_dir, std::nullopt);
    const std::string pid_text = spawned->pid ? fmt::format(" (pid {})", *spawned->pid) : std::string();
    live_line(env.out, fmt::format("{}_RESUME:{}: resuming session {} under {}{} — online at bind", tag, id,
                                   session_id, adapter_spec, pid_text));
}

void live_wake(const LiveHostEnv& env, const std::filesystem::path& endpoint_dir, std::string_view id,
               const store::InfoJson& record, const AdapterSet& adapters) {
    if (record.rest_state != "active") return;
    const bool held = store::resume_custody_is_held(endpoint_dir);
    const auto entry = last_session(endpoint_dir);
    std::optional<std::string> session;
    std::optional<std::string> adapter = record.adapter;
    std::optional<std::string> cwd;
    if (entry) {
        if (!entry->session_id.empty()) session = entry->session_id;
        if (entry->adapter) adapter = entry->adapter;
        cwd = entry->cwd;
    }
    if (held) return;
    // A stop under way has not stamped the record down yet; the session it
    // ended is not one to bring back.
    if (store::stop_intent_held(endpoint_dir)) return;
    if (!session || !adapter) {
        live_line(env.out,
                  fmt::format("WAKE_RESUME_SKIP:{}: rest intent Active but no prior session to resume (no "
                              "ledger row) — left as-is",
                              id));
        return;
    }
    if (!runtime::registry::load_manifest_file_option(adapters.entries, adapters.dir, *adapter)) {
        const auto reason = fmt::format(
            "recorded session adapter '{}' is not a registered/active adapter on this node — register it "
            "(vyn "
            "adapter add)",
            *adapter);
        (void)store::info_set_host_error(endpoint_dir, reason);
        live_line(env.out, fmt::format("WAKE_RESUME_REFUSED:{}: {}", id, reason));
        return;
    }
    live_resume(env, endpoint_dir, id, *adapter, *session, cwd, adapters, "WAKE");
}

void daemon_restart_resume(const LiveHostEnv& env, const AdapterSet& adapters) {
    std::expected<Census, std::string> census;
    {
        // The connection goes before the resumes open theirs.
        CensusState state;
        census = live_session_census(state, env.broker_socket, env.out);
    }
    if (!census) return;
    const auto root = livehost_root(env);
    for (const auto& id : store::endpoint_ids_in(root)) {
        auto dir = store::endpoint_dir_in(root, id);
        if (!dir) continue;
        const auto record = store::info_read(*dir);
        if (!record) continue;
        if (record->status != "online" || record->controllable != true || census->contains(id)) continue;
        if (store::registry_lookup_live_address(id, root)) continue;
        if (store::stop_intent_held(*dir)) continue;
        if (store::resume_custody_is_held(*dir)) {
            live_line(env.out,
                      fmt::format("DAEMON_RESTART_RESUME_REFUSED:{}: custody pid still alive — refusing to "
                                  "re-run over a live process (dup guard)",
                                  id));
            continue;
        }
        const auto entry = last_session(*dir);
        if (!entry) {
            live_line(
                env.out,
                fmt::format(
                    "DAEMON_RESTART_RESUME_SKIP:{}: online vyn-hosted but no ledger session to resume", id));
            continue;
        }
        const auto adapter = entry->adapter ? entry->adapter : record->adapter;
        if (!adapter) {
            live_line(env.out,
                      fmt::format("DAEMON_RESTART_RESUME_SKIP:{}: no adapter recorded to resume under", id));
            continue;
        }
        live_resume(env, *dir, id, *adapter, entry->session_id, entry->cwd, adapters, "DAEMON_RESTART");
    }
}

}  // namespace vyn::hubs::livehost
