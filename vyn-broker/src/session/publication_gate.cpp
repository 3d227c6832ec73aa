#include "vyn/broker/session/publication_gate.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/sys/env.hpp"

namespace vyn::broker {

namespace fs = std::filesystem;

namespace {

void emit(const GateDeps& deps, std::string_view line) {
    sink_line(deps.sink, line);
}

std::optional<std::string> usable(const char* name) {
    auto value = sys::env_var(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// The home a daemon uses when no VYN_HOME is given, which the gate must never touch.
std::optional<fs::path> resident_home() {
    if (auto xdg = usable("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / "vyn-core";
    if (auto home = usable("HOME")) return fs::path(*home) / ".local" / "share" / "vyn-core";
    return std::nullopt;
}

std::optional<store::InfoJson> engine_room_record() {
    auto dir = store::endpoint_dir(proto::engine_room_id);
    if (!dir) return std::nullopt;
    return store::info_read(*dir);
}

proto::Json record_or_null(const std::optional<store::InfoJson>& record) {
    if (!record) return nullptr;
    return proto::encode_record(*record);
}

template <class T>
proto::Json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return proto::Json(*value);
}

}  // namespace

const GateClock& system_gate_clock() {
    return system_wait_clock();
}

GateFlags& process_gate_flags() {
    static GateFlags flags;
    return flags;
}

void gate_error(const std::optional<fs::path>& dir, std::string_view stage, std::string_view message,
                const GateDeps& deps) {
    const auto pid = sys::current_pid();
    emit(deps, fmt::format("ER309_GATE_PRECONDITION: stage={} pid={} {}", stage, pid, message));
    if (!dir) return;
    proto::Json record = {
        {"classification", "PRECONDITION"},
        {"stage", stage},
        {"error", message},
        {"pid", pid},
    };
    if (auto written = store::write_atomic(*dir / "gate-error.json", record.dump()); !written)
        emit(deps, fmt::format("ER309_GATE_PRECONDITION: cannot write gate-error.json: {}",
                               written.error().text()));
}

std::expected<fs::path, std::string> resolve_gate_paths(std::string_view barrier) {
    auto home = usable("VYN_HOME");
    if (!home) return std::unexpected("explicit VYN_HOME required");
    if (!fs::path(*home).is_absolute() || !fs::path(barrier).is_absolute())
        return std::unexpected("VYN_HOME and VYN_TEST_ER309_DIR must be absolute");
    std::error_code ec;
    auto canonical_home = fs::canonical(*home, ec);
    if (ec) return std::unexpected(fmt::format("VYN_HOME: {}", ec.message()));
    auto canonical_barrier = fs::canonical(fs::path(barrier), ec);
    if (ec) return std::unexpected(fmt::format("VYN_TEST_ER309_DIR: {}", ec.message()));
    if (!fs::is_directory(canonical_home, ec) || !fs::is_directory(canonical_barrier, ec) ||
        canonical_barrier.parent_path() != canonical_home)
        return std::unexpected("barrier directory must exist directly under explicit VYN_HOME");
    auto resident = resident_home();
    if (!resident) return std::unexpected("cannot determine resident home to exclude");
    // A resident home that does not exist cannot be the one given.
    auto canonical_resident = fs::canonical(*resident, ec);
    if (!ec && canonical_resident == canonical_home) return std::unexpected("resident VYN_HOME is forbidden");
    return canonical_barrier;
}

std::optional<fs::path> gate_dir(std::string_view stage, const GateDeps& deps) {
    auto barrier = sys::env_var("VYN_TEST_ER309_DIR");
    if (!barrier) return std::nullopt;
    auto dir = resolve_gate_paths(*barrier);
    if (!dir) {
        gate_error(std::nullopt, stage, dir.error(), deps);
        return std::nullopt;
    }
    return *dir;
}

bool gate_write_json(const fs::path& dir, std::string_view name, const proto::Json& value,
                     const GateDeps& deps) {
    auto written = store::write_atomic(dir / std::string(name), value.dump());
    if (written) return true;
    gate_error(dir, name, written.error().text(), deps);
    return false;
}

bool gate_wait_release(const fs::path& dir, std::string_view marker, const GateDeps& deps) {
    const auto pid = sys::current_pid();
    const fs::path path = dir / std::string(marker);
    emit(deps, fmt::format("ER309_GATE_WAIT: pid={} file={} limit=30s debug-only", pid, path.string()));
    const auto start = deps.clock->now();
    for (;;) {
        std::error_code ec;
        auto status = fs::symlink_status(path, ec);
        if (!ec && fs::exists(status)) {
            if (fs::is_regular_file(status)) {
                emit(deps, fmt::format("ER309_GATE_RELEASED: pid={} file={}", pid, marker));
                return true;
            }
            gate_error(dir, marker, "release marker must be a regular file", deps);
            return false;
        }
        if (ec && ec != std::errc::no_such_file_or_directory) {
            gate_error(dir, marker, ec.message(), deps);
            return false;
        }
        if (deps.clock->now() - start >= gate_release_limit) {
            gate_error(dir, marker, "timed out after 30s", deps);
            return false;
        }
        deps.clock->sleep(std::chrono::milliseconds(10));
    }
}

void publication_gate(std::string_view endpoint, std::uint64_t session_id, std::optional<std::uint32_t> pid,
                      std::optional<std::uint64_t> process_started_at, const GateDeps& deps) {
    if (proto::is_engine_room_id(endpoint)) return;
    if (!sys::env_var("VYN_TEST_ER309_DIR")) return;
    if (deps.flags->publication.exchange(true)) return;
    auto dir = gate_dir("publication", deps);
    if (!dir) return;
    // `process_started_at` is this system's start stamp, compared only for equality.
    proto::Json held = {
        {"endpoint", endpoint},
        {"session_id", session_id},
        {"pid", or_null(pid)},
        {"process_started_at", or_null(process_started_at)},
        {"broker_pid", sys::current_pid()},
    };
    if (gate_write_json(*dir, "publication-held.json", held, deps))
        (void)gate_wait_release(*dir, "release-publication", deps);
}

std::optional<ReconcileGateContext> reconcile_gate(const GateDeps& deps) {
    if (!sys::env_var("VYN_TEST_ER309_DIR")) return std::nullopt;
    if (deps.flags->reconcile.exchange(true)) return std::nullopt;
    auto dir = gate_dir("reconcile", deps);
    if (!dir) return std::nullopt;
    if (!gate_wait_release(*dir, "allow-reconcile", deps)) return std::nullopt;
    return ReconcileGateContext{*dir, engine_room_record()};
}

void reconcile_record(const ReconcileGateContext& context,
                      const std::optional<std::set<std::string>>& live_endpoints,
                      const std::optional<std::vector<std::string>>& offlined,
                      const std::optional<std::string>& query_error, const GateDeps& deps) {
    auto after = engine_room_record();
    if (query_error) gate_error(context.dir, "session-query", *query_error, deps);
    proto::Json observed = {
        {"endpoint", std::string(proto::engine_room_id)},
        {"pid", sys::current_pid()},
        {"before", record_or_null(context.before)},
        {"after", record_or_null(after)},
        // A set iterates in ascending order.
        {"live_endpoints", live_endpoints ? proto::Json(*live_endpoints) : proto::Json(nullptr)},
        {"offlined", offlined ? proto::Json(*offlined) : proto::Json(nullptr)},
        {"query_error", or_null(query_error)},
    };
    (void)gate_write_json(context.dir, "reconcile-observed.json", observed, deps);
}

}  // namespace vyn::broker
