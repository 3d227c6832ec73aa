#include "vyn/broker/session/adapter_apply.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/session/translation_lane.hpp"
#include "vyn/runtime/exec/program_path.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/crc_swap.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/term/translation.hpp"
#include "vyn/wire/spawn_records.hpp"

namespace vyn::broker {

namespace {

namespace registry = runtime::registry;
using std::filesystem::path;

struct AffectedSession {
    std::uint64_t id = 0;
    std::shared_ptr<TranslationLane> lane;
};

bool same_directory(const path& a, const path& b) {
    std::error_code ea;
    std::error_code eb;
    auto ca = std::filesystem::weakly_canonical(a, ea);
    auto cb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

// Only a registered adapter's own directory may be written, and only from a
// real staging directory: the request names paths, and paths are not trusted.
std::optional<std::string> apply_refusal(const AdapterApplyReq& req, const path& adapters) {
    auto record = registry::registry_read_record(adapters, req.adapter);
    if (!record) return fmt::format("adapter {} is not registered", req.adapter);
    if (!same_directory(path(req.install_dir), registry::adapter_content_dir(adapters, *record)))
        return fmt::format("{} is not the install directory of adapter {}", req.install_dir, req.adapter);
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path(req.staging_dir), ec);
    if (ec || status.type() != std::filesystem::file_type::directory)
        return fmt::format("staging directory {} is not a directory", req.staging_dir);
    return std::nullopt;
}

// The resident services the adapter's active records declare, in registry order.
std::vector<std::string> resident_services(const path& adapters, std::string_view adapter) {
    std::vector<std::string> out;
    for (const auto& record : registry::registry_read_dir(adapters)) {
        if (!record.active || !registry::option_names_adapter(adapter, record.name)) continue;
        auto manifest = registry::registry_load_manifest(adapters, record);
        if (manifest && manifest->service) out.push_back(record.name);
    }
    return out;
}

void release_services(BrokerState& broker, ServiceHub& hub, const std::vector<std::string>& services) {
    for (const auto& service : services)
        for (const auto& message : hub.release(service))
            broker.sink(fmt::format("SERVICE_RELEASE:{}: {}", service, message));
}

}  // namespace

std::optional<std::vector<std::string>> read_translation_command(const path& dir) {
    auto text = registry::read_toml_file(dir / "manifest.toml");
    if (!text) return std::nullopt;
    auto manifest = runtime::manifest::manifest_parse(*text);
    if (!manifest || !manifest->message_idle_translation_binary) return std::nullopt;
    return runtime::build_translation_command(*manifest->message_idle_translation_binary, dir,
                                              manifest->adapter.name);
}

namespace {

std::string stamp_text(const path& file) {
    auto stamp = sys::file_stamp(file);
    if (!stamp) return "-";
    return fmt::format("{}:{}:{}:{}", stamp->dev, stamp->ino, stamp->size, stamp->mtime_ns);
}

}  // namespace

std::optional<std::string> translation_program_mark(const path& dir) {
    auto command = read_translation_command(dir);
    if (!command || command->empty()) return std::nullopt;
    std::string mark = stamp_text(dir / "manifest.toml");
    mark += ' ';
    mark += stamp_text(path(runtime::resolve_program_path(command->front(), dir)));
    for (const auto& word : *command) {
        mark += '\0';
        mark += word;
    }
    return mark;
}

std::expected<void, std::string> broker_adapter_apply(BrokerState& broker, const BrokerRequest& request) {
    auto req = decode_request<kind::AdapterApply>(request);
    if (!req) return std::unexpected(req.error());
    auto adapters = store::adapters_dir();
    if (!adapters) return std::unexpected(fmt::format("adapter-apply refused: {}", adapters.error().text()));
    if (auto refused = apply_refusal(*req, *adapters)) {
        broker.sink(fmt::format("ADAPTER_APPLY_REFUSED:{}: {} — nothing swapped", req->adapter, *refused));
        return std::unexpected(fmt::format("adapter-apply refused: {}", *refused));
    }

    std::vector<AffectedSession> affected;
    {
        std::lock_guard table(broker.sessions.mu);
        for (const auto& [id, row] : broker.sessions.rows)
            if (registry::option_names_adapter(row.adapter, req->adapter)) affected.push_back({id, row.lane});
    }

    auto hub = broker.hosts.service_hub.get();
    std::vector<std::string> stopped;
    if (hub) {
        for (const auto& service : resident_services(*adapters, req->adapter)) {
            ServiceQuiesce quiesced = hub->quiesce(service);
            broker.sink(fmt::format("SERVICE_QUIESCE:{}: {}", service, quiesced.outcome));
            stopped.push_back(service);
            if (!quiesced.stopped) {
                release_services(broker, *hub, stopped);
                return std::unexpected(fmt::format(
                    "resident service {} did not stop ({}) — refusing to swap bits it may still hold",
                    service, quiesced.outcome));
            }
        }
    }

    const path install(req->install_dir);
    auto old_command = read_translation_command(install);
    for (const auto& session : affected)
        if (session.lane && session.lane->child()) term::translation_child_shutdown(*session.lane->child());

    std::optional<std::string> swap_error;
    auto plan = store::crc_swap_plan(path(req->staging_dir), install);
    if (!plan)
        swap_error = plan.error().text();
    else if (auto ran = store::crc_swap_execute(*plan); !ran)
        swap_error = ran.error().text();
    auto command = swap_error ? old_command : read_translation_command(install);

    for (const auto& session : affected) {
        SessionRow row;
        {
            std::lock_guard table(broker.sessions.mu);
            auto it = broker.sessions.rows.find(session.id);
            if (it == broker.sessions.rows.end()) continue;
            row = it->second;
        }
        auto count = std::make_shared<std::atomic<std::uint32_t>>(0);
        std::shared_ptr<TranslationLane> lane;
        // The old program's fault is not the new one's; cleared first, as the
        // new one may record its own (or fail to start) at once.
        lane_hooks_or_default({}).record_fault(row.endpoint, std::nullopt);
        if (command && row.input && row.session)
            lane =
                translation_lane_start(*command, row.endpoint, row.input, count,
                                       LaneSession{row.session, row.id}, lane_hooks_with_sink(broker.sink));
        std::lock_guard table(broker.sessions.mu);
        auto it = broker.sessions.rows.find(session.id);
        if (it == broker.sessions.rows.end()) continue;
        it->second.lane = std::move(lane);
        it->second.translation_command = command;
        it->second.respawn_count = std::move(count);
    }

    if (hub) release_services(broker, *hub, stopped);
    if (swap_error)
        return std::unexpected(
            fmt::format("crc swap failed (translations restarted on old version): {}", *swap_error));
    send_envelope(*request.conn, envelope_new(std::string(kind::Applied::word)));
    return {};
}

}  // namespace vyn::broker
