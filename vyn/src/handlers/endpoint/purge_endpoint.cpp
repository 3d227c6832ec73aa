#include "vyn/cli/handlers/endpoint/purge_endpoint.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "vyn/cli/brokerlink/broker_session.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/project/invalidations.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/remove_tree.hpp"

namespace vyn::cli {

namespace {

// An entry is there when its own metadata reads; a link is not followed.
bool purge_entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

// Online by the record: its status word, else a live pid. A hosted session
// that has not bound yet ("unbound") is running too: purging its records would
// leave it with nothing that reaches it. But the skeleton that create writes is
// "unbound" with no session at all and runs nothing; a first bring-up in flight
// is found by asking the broker. No record at all is not online here: there is
// nothing running to refuse over.
bool purge_reads_online(const std::filesystem::path& dir) {
    if (store::info_value_read(dir).kind != store::InfoValue::Kind::Document) return false;
    if (store::endpoint_is_online(dir)) return true;
    if (!store::endpoint_is_unbound(dir)) return false;
    auto record = store::info_read(dir);
    return !record || !record->session_id.empty();
}

bool purge_companion_running(const store::Path& root, std::string_view id) {
    auto companion = store::endpoint_dir_in(root, std::string(id) + "-psyche");
    if (!companion) return false;
    auto pid = store::info_pid_peek(*companion);
    return pid && sys::pid_alive(*pid);
}

bool purge_is_own_endpoint(std::string_view id) {
    if (const char* named = std::getenv("VYN_ENDPOINT_ID"); named && std::string_view(named) == id) return true;
    // An agent may be known by its session or its ancestry alone: it must not
    // purge its own running endpoint either.
    auto caller = msg::resolve_session_endpoint();
    return caller && *caller == id;
}

PurgeOutcome purge_result(PurgeResult result, std::vector<std::string> notes = {}) {
    PurgeOutcome outcome;
    outcome.result = result;
    outcome.notes = std::move(notes);
    return outcome;
}

}  // namespace

std::expected<PurgeContextArm, std::string> purge_context_open() {
    auto opened = store::context_store_open_tracked();
    if (!opened) return std::unexpected(opened.error().text());
    auto context = std::make_shared<const store::ContextStore>(std::move(*opened));
    PurgeContextArm arm;
    arm.remove_agent = [context](std::string_view id) -> std::expected<void, std::string> {
        if (auto removed = store::context_remove_agent(*context, id); !removed)
            return std::unexpected(removed.error().text());
        return {};
    };
    return arm;
}

bool purge_broker_hosts(std::string_view id) {
    auto client = connect_broker_client();
    return client && broker_has_session(*client, id);
}

bool endpoint_reads_running(std::string_view id) {
    auto dir = store::endpoint_dir(id);
    return (dir && purge_reads_online(*dir)) || purge_broker_hosts(id);
}

std::optional<bool> engine_room_binding_choice(std::string_view id, ElevationStatus elevation) {
    if (!policy::engineroom::is_engine_room_id(id)) return std::nullopt;
    return elevation != ElevationStatus::Elevated;
}

PresenceEvidence endpoint_presence_evidence(const store::Path& root, std::string_view id) {
    PresenceEvidence evidence;
    auto dir = store::endpoint_dir_in(root, id);
    if (dir) {
        evidence.ready_marker = purge_entry_exists(store::ready_marker_in(*dir));
        evidence.directory = purge_entry_exists(*dir);
    }
    if (dir) evidence.registry_address = store::registry_lookup_address(id, root).has_value();
    if (!evidence.ready_marker && !evidence.directory && !evidence.registry_address) {
        if (auto client = connect_broker_client()) evidence.broker_session = broker_has_session(*client, id);
    }
    return evidence;
}

PurgeOutcome purge_endpoint(std::string_view id, bool force, ElevationStatus elevation, const PurgeConfirm& confirm,
                            const PurgeSteps& steps) {
    const std::optional<bool> engine_room = engine_room_binding_choice(id, elevation);
    if (engine_room && *engine_room) return purge_result(PurgeResult::ElevationRequired);
    if (purge_is_own_endpoint(id)) return purge_result(PurgeResult::OwnEndpoint);

    auto root = store::endpoint_root_dir();
    if (!root) {
        PurgeOutcome failed = purge_result(PurgeResult::TreeRemoveFailed);
        failed.error = root.error().text();
        return failed;
    }
    auto dir = store::endpoint_dir_in(*root, id);
    if (!dir) {
        PurgeOutcome failed = purge_result(PurgeResult::TreeRemoveFailed);
        failed.error = dir.error().text();
        return failed;
    }
    // The record can lag behind the broker (a session between its start and
    // its bind rewrites it): a session the broker still lists is online too, or
    // the purge would strand a running tree with no record that reaches it.
    const bool online = purge_reads_online(*dir) || steps.broker_hosts(id);
    if (online && !force) return purge_result(PurgeResult::Online);
    if (!confirm()) return purge_result(PurgeResult::Aborted);

    std::vector<std::string> notes;
    if (online) {
        notes.push_back(fmt::format("--force: stopping '{}' before purge ...", id));
        const StopReport report = steps.stop(id);
        if (const auto* survived = std::get_if<StopSurvived>(&report)) {
            PurgeOutcome failed = purge_result(PurgeResult::StopFailed, std::move(notes));
            failed.root_pid = survived->root_pid;
            return failed;
        }
        if (const auto* stopped = std::get_if<StopStopped>(&report); stopped && stopped->stale_root_pid)
            notes.push_back(describe_stale_row("STOPPED", id, *stopped->stale_root_pid));
        if (std::holds_alternative<StopNoSuchEndpoint>(report))
            notes.push_back(fmt::format("--force: nothing by id '{}' was left to stop; continuing with the purge", id));

        const auto until = std::chrono::steady_clock::now() + steps.quiesce_bound;
        auto busy = [&] { return purge_reads_online(*dir) || purge_companion_running(*root, id); };
        bool still = busy();
        while (still && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(steps.quiesce_poll);
            still = busy();
        }
        if (still)
            notes.push_back(
                fmt::format("WARN: '{}' did not fully quiesce within the stop window \u2014 purging anyway", id));
    }

    if (auto context = steps.open_context()) {
        if (auto removed = context->remove_agent(id); !removed)
            notes.push_back(fmt::format("WARN: context remove failed for '{}': {}", id, removed.error()));
    }

    std::error_code ec;
    std::filesystem::remove(store::ready_marker_in(*dir), ec);
    (void)store::registry_remove(id, *root);
    // A startup default left behind would bring the purged id back up at the
    // next daemon start.
    if (auto forgot = daemon::startup_endpoint_forget(id); !forgot)
        notes.push_back(fmt::format("WARN: auto-start entry for '{}' not removed: {}", id, forgot.error().text()));

    bool access_loaded = false;
    auto access = policy::access::access_store_update([&](policy::access::AccessStore& store) {
        access_loaded = true;
        return policy::access::access_drop_entries(store, id);
    });
    if (!access) {
        notes.push_back(access_loaded
                            ? fmt::format("WARN: access rows for '{}' not removed: {}", id, access.error())
                            : fmt::format("WARN: access rows for '{}' were NOT removed and no other endpoint's "
                                          "rules were touched \u2014 {}",
                                          id, access.error()));
    }

    // The store is written only when it held something of the endpoint.
    store::VisibilityStore seen = store::visibility_load();
    if (store::visibility_forget_endpoint(seen, id))
        (void)store::visibility_update([&](store::VisibilityStore& s) { (void)store::visibility_forget_endpoint(s, id); });

    if (purge_entry_exists(*dir)) {
        if (auto removed = sys::remove_tree(*dir); !removed) {
            PurgeOutcome failed = purge_result(PurgeResult::TreeRemoveFailed, std::move(notes));
            failed.error = removed.error().message();
            return failed;
        }
    }
    store::projinval_record(store::InvalScope::endpoint(std::string(id)));

    if (!engine_room) return purge_result(PurgeResult::Purged, std::move(notes));
    if (auto cleared = policy::engineroom::engine_room_remove(); !cleared)
        notes.push_back(fmt::format("WARN: engine-room binding not cleared: {}", cleared.error()));
    return purge_result(PurgeResult::Reset, std::move(notes));
}

}  // namespace vyn::cli
