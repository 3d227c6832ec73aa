/*
 * Brings saved endpoints back up at daemon start. startup_endpoints_run reads the saved entries
 * from the home's daemon config and hands them to startup_endpoints_replay, which takes them one
 * at a time in their saved order. An entry has to pass three checks (id not reserved, adapter
 * resolves, adapter is a harness) before it is started, with retries, through the
 * StartupEndpointsHost callbacks. A refusal or failure becomes an emitted line and the loop moves
 * on, so the caller gets no result back. startup_endpoints_host_default fills in the callbacks
 * that reach the registry and the harness.
 */
#include "vyn/daemon/startup_endpoints.hpp"

#include <fmt/format.h>

#include <thread>

#include "vyn/hubs/harnesshost/harness_host.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/home.hpp"

namespace vyn::daemon {

namespace {

// The kind word is read in the first initializer and the manifest moved in the third. Braced
// initializers run left to right, so reordering these fields could read a moved-from manifest. The
// shared pointer lets each copy of the adapter use one manifest.
StartupAdapter startup_adapter_of(const runtime::registry::AdapterRecord& record,
                                  runtime::manifest::Manifest manifest) {
    return StartupAdapter{std::string(runtime::manifest::write_manifest_word(manifest.adapter.kind)),
                          std::filesystem::path(record.source_dir),
                          std::make_shared<const runtime::manifest::Manifest>(std::move(manifest))};
}

}  // namespace

StartupEndpointsHost startup_endpoints_host_default(const std::filesystem::path& home) {
    // emit, sleep and mint_session_id are not set here; the replay has its own fallback for each
    // of them.
    StartupEndpointsHost host;
    // The adapters directory is worked out once and captured by value, so the callback does not
    // depend on home after this function returns.
    host.resolve_adapter = [adapters = store::adapters_dir_in(home)](
                               std::string_view option) -> std::expected<StartupAdapter, std::string> {
        auto loaded = runtime::registry::registry_load_option(adapters, option);
        if (!loaded) return std::unexpected(loaded.error().text());
        return startup_adapter_of(loaded->first, std::move(loaded->second));
    };
    // A fresh start from the adapter's own directory; the daemon names no node.
    host.harness_enter =
        [](const HarnessEntry& entry) -> std::expected<std::optional<std::uint32_t>, std::string> {
        std::optional<std::filesystem::path> cwd;
        if (entry.cwd) cwd = std::filesystem::path(*entry.cwd);
        // The manifest pointer is dereferenced, so entry.resolved must hold one;
        // startup_adapter_of sets it for adapters resolved above.
        auto spawned = hubs::harness_enter({entry.broker_socket, entry.id, entry.adapter, entry.session_id,
                                            *entry.resolved.manifest, std::move(cwd), entry.resume,
                                            entry.resolved.source_dir, std::nullopt});
        if (!spawned) return std::unexpected(std::move(spawned.error()));
        // A start can succeed without a pid: the value is then an empty optional, which the replay
        // prints as "-".
        return spawned->pid;
    };
    return host;
}

void startup_endpoints_replay(std::string_view broker_socket, const std::vector<StartupEndpoint>& entries,
                              const StartupEndpointsHost& host) {
    auto emit = [&](const std::string& line) {
        if (host.emit)
            host.emit(line);
        else
            proto::emit_line(line);
    };
    auto pause = [&](std::chrono::milliseconds d) {
        if (host.sleep)
            host.sleep(d);
        else
            std::this_thread::sleep_for(d);
    };
    for (const auto& entry : entries) {
        // Checked before the adapter is resolved, so a reserved id is turned down whatever its
        // saved adapter is.
        if (auto reserved = policy::engineroom::check_not_engine_room_id(entry.id); !reserved) {
            emit(
                fmt::format("ENDPOINT_AUTOSTART_SKIP:{}: {} Remove this startup default (`vyn endpoint "
                            "auto-start <id> --off`) — it was written before the reserved id was enforced.",
                            entry.id, reserved.error()));
            continue;
        }
        auto adapter = host.resolve_adapter(entry.adapter);
        if (!adapter) {
            emit(
                fmt::format("ENDPOINT_AUTOSTART_SKIP:{}: saved adapter '{}' unresolvable ({}) — set it again "
                            "with `vyn endpoint auto-start <id>`",
                            entry.id, entry.adapter, adapter.error()));
            continue;
        }
        if (adapter->kind != "harness") {
            emit(fmt::format(
                "ENDPOINT_AUTOSTART_SKIP:{}: saved adapter '{}' is not a harness adapter — set it "
                "again with `vyn endpoint auto-start <id>`",
                entry.id, entry.adapter));
            continue;
        }
        // One session id for every attempt: a retry is the same bring-up.
        const std::string session_id =
            host.mint_session_id ? host.mint_session_id() : hubs::mint_provisional_session_id();
        HarnessEntry request{
            std::string(broker_socket), entry.id, entry.adapter, session_id, *adapter, entry.cwd, false};
        std::string last_error;
        bool started = false;
        // Attempts count from 1 and the pause falls between attempts only: three attempts would
        // mean at most two pauses, with none after the last failure.
        for (int attempt = 1; attempt <= startup_attempts; ++attempt) {
            auto pid = host.harness_enter(request);
            if (pid) {
                // The outer optional layer is success or error, the inner one whether a pid is
                // known, hence the double dereference.
                emit(fmt::format("ENDPOINT_AUTOSTART:{} adapter={} session={} pid={} (startup default)",
                                 entry.id, entry.adapter, session_id,
                                 *pid ? std::to_string(**pid) : std::string("-")));
                started = true;
                break;
            }
            // Overwritten by each failure, so the FAIL line reports the last attempt's error.
            last_error = std::move(pid.error());
            if (attempt < startup_attempts) pause(startup_retry_pause);
        }
        if (!started)
            emit(fmt::format(
                "ENDPOINT_AUTOSTART_FAIL:{}: {} — continuing (a saved default never blocks daemon "
                "start or other replays)",
                entry.id, last_error));
    }
}

void startup_endpoints_run(std::string_view broker_socket, const std::filesystem::path& home,
                           const StartupEndpointsHost& host) {
    // A config returned by value lives until this whole call ends, so the entries passed by
    // reference stay valid during the replay.
    startup_endpoints_replay(broker_socket, daemon_config_read(daemon_config_path_in(home)).startup_endpoints,
                             host);
}

}  // namespace vyn::daemon
