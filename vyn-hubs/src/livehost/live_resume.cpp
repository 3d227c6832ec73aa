// The resumes of the live-agent host: the wake of an active live agent whose
// session is gone, and the restart resume of the broker-hosted endpoints that
// were online when the previous daemon went away. Both go through the harness
// host and leave a resume custody for the process they started.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>

#include "vyn/hubs/harnesshost/harness_host.hpp"
#include "vyn/hubs/livehost/live_host.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/custody/resume_custody.hpp"
#include "vyn/store/custody/stop_intent.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::hubs::livehost {

namespace {

std::optional<store::SessionEntry> last_session(const std::filesystem::path& dir) {
    auto tail = store::sessions_log_tail(dir, 1);
    if (tail.empty()) return std::nullopt;
    return std::move(tail.back());
}

// Wakes that failed, by endpoint: the next is tried after twice as many
// passes as the last, and past the last try the wake is given up.
constexpr std::uint32_t wake_tries = 5;
struct WakeFailures {
    std::uint32_t failed = 0;
    std::chrono::steady_clock::time_point next{};
};
std::mutex wake_failures_mu;
std::map<std::string, WakeFailures, std::less<>>& wake_failures() {
    static auto* failures = new std::map<std::string, WakeFailures, std::less<>>;
    return *failures;
}

// What the last pass said of an endpoint it left as it was, by endpoint: a
// state that no pass changes is said once, not at every pass, and again only
// once it has changed (the wake got further, or the reason is another).
std::mutex wake_said_mu;
std::map<std::string, std::string, std::less<>>& wake_said() {
    static auto* said = new std::map<std::string, std::string, std::less<>>;
    return *said;
}

void wake_say_once(const LiveHostEnv& env, std::string_view id, std::string line) {
    {
        std::lock_guard lock(wake_said_mu);
        auto [it, fresh] = wake_said().try_emplace(std::string(id), line);
        if (!fresh) {
            if (it->second == line) return;
            it->second = line;
        }
    }
    live_line(env.out, line);
}

void wake_said_forget(std::string_view id) {
    std::lock_guard lock(wake_said_mu);
    if (auto it = wake_said().find(id); it != wake_said().end()) wake_said().erase(it);
}

// The record says why and rests: no pass wakes it again until the user
// starts it (which clears the reason).
void wake_give_up(const LiveHostEnv& env, const std::filesystem::path& endpoint_dir, std::string_view id,
                  const std::string& reason) {
    (void)store::info_set_host_error(endpoint_dir, reason);
    (void)store::info_mark_suspended(endpoint_dir, std::nullopt);
    live_line(env.out, fmt::format("WAKE_RESUME_GAVE_UP:{}: {} — left suspended", id, reason));
}

bool folder_present(const std::optional<std::string>& cwd) {
    if (!cwd) return true;
    const auto kind = sys::entry_kind(std::filesystem::path(*cwd), true);
    return kind && *kind == sys::EntryKind::Directory;
}

}  // namespace

bool live_resume(const LiveHostEnv& env, const std::filesystem::path& endpoint_dir, std::string_view id,
                 std::string_view adapter_spec, std::string_view session_id,
                 const std::optional<std::string>& cwd, const AdapterSet& adapters, std::string_view tag) {
    auto manifest =
        runtime::registry::load_manifest_file_option(adapters.entries, adapters.dir, adapter_spec);
    if (!manifest) return false;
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
        return false;
    }
    if (spawned->pid)
        (void)store::resume_custody_set(endpoint_dir, *spawned->pid);
    else
        (void)store::resume_custody_clear(endpoint_dir);
    (void)store::info_set_host_error(endpoint_dir, std::nullopt);
    const std::string pid_text = spawned->pid ? fmt::format(" (pid {})", *spawned->pid) : std::string();
    live_line(env.out, fmt::format("{}_RESUME:{}: resuming session {} under {}{} — online at bind", tag, id,
                                   session_id, adapter_spec, pid_text));
    return true;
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
    // Held from the looks below to the end of the spawn: a stop that begins
    // meanwhile waits for the spawn and then ends what it started.
    const auto gate = store::resume_gate_take(endpoint_dir);
    // A stop under way has not stamped the record down yet; the session it
    // ended is not one to bring back. One that ended since `record` was read
    // stamped it down before it let its intent go: the record is read again.
    if (store::stop_intent_held(endpoint_dir)) return;
    if (const auto now = store::info_read(endpoint_dir); !now || now->rest_state != "active") return;
    if (!session || !adapter) {
        wake_say_once(env, id,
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
        wake_say_once(env, id, fmt::format("WAKE_RESUME_REFUSED:{}: {}", id, reason));
        return;
    }
    wake_said_forget(id);
    if (!folder_present(cwd)) {
        wake_give_up(env, endpoint_dir, id,
                     fmt::format("its working folder {} is gone — start it in another folder with `vyn endpoint "
                                 "start {} --cwd <folder>`",
                                 *cwd, id));
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(wake_failures_mu);
        auto it = wake_failures().find(id);
        if (it != wake_failures().end() && now < it->second.next) return;
    }
    const bool woke = live_resume(env, endpoint_dir, id, *adapter, *session, cwd, adapters, "WAKE");
    std::lock_guard lock(wake_failures_mu);
    if (woke) {
        if (auto it = wake_failures().find(id); it != wake_failures().end()) wake_failures().erase(it);
        return;
    }
    auto& failures = wake_failures()[std::string(id)];
    ++failures.failed;
    if (failures.failed >= wake_tries) {
        wake_failures().erase(std::string(id));
        auto record_now = store::info_read(endpoint_dir);
        const std::string why = record_now && record_now->host_error ? *record_now->host_error
                                                                     : std::string("its session could not be started");
        wake_give_up(env, endpoint_dir, id,
                     fmt::format("{} (given up after {} tries — start it again with `vyn endpoint start {}`)", why,
                                 wake_tries, id));
        return;
    }
    failures.next = now + livehost_pass_period * (1u << failures.failed);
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
        // Asked before the record is read: a stop lets its intent go only
        // once it has stamped the record down, so one that ends between the
        // two leaves a record that says so. Asked after, a stop that ended
        // the session after the census and finished in between left a record
        // read as online and no intent: the session it had just stopped came
        // back. The resume gate is held from here to the end of the spawn, as
        // by a wake.
        const auto gate = store::resume_gate_take(*dir);
        if (store::stop_intent_held(*dir)) continue;
        const auto record = store::info_read(*dir);
        if (!record) continue;
        if (record->status != "online" || record->controllable != true || census->contains(id)) continue;
        if (store::registry_lookup_live_address(id, root)) continue;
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
