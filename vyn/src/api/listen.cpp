#include "vyn/cli/api/listen.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/core/value_parsers.hpp"
#include "vyn/cli/api/reporting.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "vyn/cli/api/bind.hpp"
#include "vyn/cli/api/dispatch.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/msg/listener.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/runtime/resolve/resolve.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::cli::api {

namespace {

using ListenBindKind = BindError::Kind;

// A seed put or take waits this long for the daemon at most.
constexpr std::chrono::milliseconds listen_seed_bound{2000};

void listen_line(proto::Sink* err, std::string_view text) {
    (void)(err ? proto::emit_line(*err, text) : proto::emit_line(text));
}

BindError listen_bind_io(std::string text) {
    return BindError{ListenBindKind::Io, 0, {}, {}, false, std::move(text)};
}

BindError listen_pid_error(ListenBindKind kind, std::uint32_t pid) {
    return BindError{kind, pid, {}, {}, false, {}};
}

std::optional<std::string> listen_adapter_of(const std::optional<std::string>& adapter) {
    if (adapter && adapter->empty()) return std::nullopt;
    return adapter;
}

wire::IoError listen_socket_error(std::string text) {
    return wire::IoError{wire::IoError::Kind::Other, std::move(text), {}};
}

// No seed, but the harness named its session on the line.
std::expected<std::string, BindError> bind_from_session_id(const ListenBindInputs& in,
                                                           const std::string& session, const ListenDeps& deps) {
    if (session.empty()) return std::unexpected(listen_pid_error(ListenBindKind::EmptySession, 0));
    if (!deps.alive(in.parent_pid))
        return std::unexpected(listen_pid_error(ListenBindKind::StaleSeed, in.parent_pid));
    return deps.bind(PerchBindRequest{in.id, session, in.parent_pid, listen_adapter_of(in.adapter), in.subnet,
                                      "live_agent", BindFlavour::ListenRelay, bind_cwd()});
}

// The harness's adapter: the one named on the line, else the one whose
// harness binary the parent runs.
std::expected<std::string, std::string> listen_adapter_name(const std::optional<std::string>& given,
                                                            std::uint32_t parent) {
    if (given) return *given;
    auto adapters = store::adapters_dir();
    if (!adapters) return std::unexpected(adapters.error().text());
    auto resolved = runtime::resolve::resolve_parent_adapter(*adapters, parent);
    if (!resolved) return std::unexpected(resolved.error().text());
    return std::move(*resolved);
}

std::optional<runtime::manifest::Manifest> listen_manifest_of(const std::string& adapter) {
    auto adapters = store::adapters_dir();
    if (!adapters) return std::nullopt;
    auto loaded = runtime::registry::registry_load_option(*adapters, adapter);
    if (!loaded) return std::nullopt;
    return std::move(loaded->second);
}

}  // namespace

ListenDeps listen_deps_default() {
    return ListenDeps{
        api_daemon_ready,
        [](std::uint32_t pid) -> std::expected<std::optional<daemon::Seed>, wire::IoError> {
            auto name = daemon::seed_socket_name();
            if (!name) return std::unexpected(listen_socket_error(name.error().text()));
            return daemon::seed_take_bounded(*name, pid, listen_seed_bound);
        },
        [](const daemon::Seed& seed) -> std::expected<void, wire::IoError> {
            auto name = daemon::seed_socket_name();
            if (!name) return std::unexpected(listen_socket_error(name.error().text()));
            return daemon::seed_put_bounded(*name, seed, listen_seed_bound);
        },
        [](std::uint32_t pid) { return sys::pid_alive(pid); },
        perch_bind,
    };
}

std::expected<std::string, BindError> listen_take_and_bind(const ListenBindInputs& in, const ListenDeps& deps,
                                                           proto::Sink* err) {
    if (auto ready = deps.daemon_ready(); !ready)
        return std::unexpected(listen_bind_io(fmt::format("daemon unavailable: {}", ready.error())));
    auto taken = deps.take(in.parent_pid);
    if (!taken) return std::unexpected(listen_bind_io(taken.error().text()));
    if (!*taken) return std::unexpected(listen_pid_error(ListenBindKind::NoSeed, in.parent_pid));
    const daemon::Seed seed = std::move(**taken);
    if (seed.session_id.empty()) return std::unexpected(listen_pid_error(ListenBindKind::EmptySession, 0));
    if (!deps.alive(seed.parent_pid))
        return std::unexpected(listen_pid_error(ListenBindKind::StaleSeed, seed.parent_pid));
    auto bound = deps.bind(PerchBindRequest{in.id, seed.session_id, seed.parent_pid, listen_adapter_of(in.adapter),
                                            in.subnet, "live_agent", BindFlavour::ListenRelay, seed.cwd});
    if (!bound) {
        // A retry (this harness's next listener) must still find its seed.
        if (auto put = deps.put(seed); !put)
            listen_line(err, fmt::format("SEED_RESTORE_FAIL:{}: {}", in.parent_pid, put.error().text()));
    }
    return bound;
}

std::optional<std::uint32_t> listen_parent_pid(std::optional<std::uint32_t> given) {
    if (given) return given;
    auto parent = sys::own_parent_pid();
    // Adopted by init: the harness that started this listener is gone already.
    if (!parent || *parent <= 1) return std::nullopt;
    return parent;
}

int run_listen(const api_verb::Listen& verb, const std::optional<std::string>& adapter,
               const runtime::manifest::Manifest* manifest) {
    if (auto refused = refuse_unbindable_id(verb.id)) return *refused;
    const auto parent = listen_parent_pid(verb.parent_pid);
    if (!parent) {
        listen_line(nullptr, "NO_PARENT_PID: could not resolve the parent pid anchor");
        return 1;
    }
    // Held from here on: a later process given the harness's id is not the harness.
    const sys::ProcessWatch harness(*parent);
    // A manifest given alone names its adapter: `vyn api --manifest <file>
    // listen <id>` is the form the guidance gives.
    std::optional<std::string> named = adapter;
    if (!named && manifest && !manifest->adapter.name.empty()) named = manifest->adapter.name;
    auto name = listen_adapter_name(named, *parent);
    if (!name) {
        listen_line(nullptr, fmt::format("ADAPTER_UNRESOLVED:{}: {}", verb.id, name.error()));
        return 1;
    }
    std::optional<runtime::manifest::Manifest> loaded;
    if (!manifest) {
        loaded = listen_manifest_of(*name);
        if (loaded) manifest = &*loaded;
    }

    const auto deps = listen_deps_default();
    const ListenBindInputs inputs{verb.id, *parent, *name, verb.subnet};
    auto token = listen_take_and_bind(inputs, deps);
    if (!token && token.error().kind == ListenBindKind::NoSeed && verb.session_id && !verb.session_id->empty()) {
        token = bind_from_session_id(inputs, *verb.session_id, deps);
        if (token)
            listen_line(nullptr, fmt::format("SID_BIND:{}: no live seed — bound from --session-id", verb.id));
    }
    if (!token) {
        print_bind_error(token.error());
        return 1;
    }
    listen_line(nullptr, fmt::format("BOUND:{} token={}", verb.id, *token));

    auto root = store::endpoint_root_dir();
    auto dir = root ? store::endpoint_dir_in(*root, verb.id) : store::IoResult<store::Path>(std::unexpected(root.error()));
    if (!dir) {
        listen_line(nullptr, fmt::format("LISTEN_FAIL:{}: {}", verb.id, dir.error().text()));
        return 1;
    }
    auto relay = msg::relay_bind(verb.id, *dir);
    if (!relay) {
        listen_line(nullptr, fmt::format("LISTEN_FAIL:{}: {}", verb.id, relay.error()));
        return 1;
    }

    // Only an adapter that hosts long-running agents stamps the perch online.
    if (manifest && manifest->session.psyche_init) {
        auto record = store::info_read(*dir);
        if (record && record->state == "live_agent") {
            if (auto stamped = store::info_set_status(*dir, "online"); !stamped)
                listen_line(nullptr, fmt::format("LIVE_ONLINE_FAIL:{}: {}", verb.id, stamped.error().text()));
        } else {
            listen_line(nullptr, fmt::format("LISTEN_ONLINE_REFUSED:{}: live-capable manifest but persisted "
                                             "state is not live_agent — no online stamp (ADR-0041)",
                                             verb.id));
        }
    }
    listen_line(nullptr, fmt::format("READY:{}", verb.id));
    session_start_notices(verb.id, manifest);
    return listen_serve(*relay, harness, verb.once);
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_listen(Command& cmd) {
    cmd.arg(positional(&Listen::id).required())
        .arg(option(&Listen::parent_pid)
                 .value_parser(u32_value())
                 .help("Override the parent-pid anchor (defaults to the self-discovered PPID)"))
        .arg(flag(&Listen::once).help("Drain backlog + one receive cycle, then exit (testability)"))
        .arg(option(&Listen::subnet)
                 .help("Anchor subnet for a NEW endpoint (required on a multi-subnet node — the "
                       "anchor is assigned at creation, never guessed)"))
        .arg(option(&Listen::session_id)
                 .help("Bind from this session id when the ephemeral seed is gone (a session going live "
                       "late, or after a daemon restart). With no live seed and no session id, listen "
                       "refuses (NO_SEED)"))
        .about("Consume a seed and hold the perch + relay loop (blocks)");
}

}  // namespace vyn::cli::api_verb
