#include "vyn/hubs/harnesshost/harness_host.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/exec/program_path.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::hubs {

namespace {

std::string_view harness_kind_variant(runtime::manifest::AdapterKind kind) {
    switch (kind) {
        case runtime::manifest::AdapterKind::Harness:
            return "Harness";
        case runtime::manifest::AdapterKind::Shell:
            return "Shell";
    }
    return "Harness";
}

std::string harness_path_text(const std::filesystem::path& path) {
    return path.string();
}

std::expected<wire::BrokerClient, wire::IoError> harness_broker_connect(const HarnessRequest& request) {
    // The split client can bound the wait for the spawn answer; the reader
    // thread stays quiet so the phase lines are the only trace of a launch.
    return wire::broker_connect_with_reader(request.broker_socket, wire::now_unix_ms(), request.reply_wait,
                                            true);
}

}  // namespace

std::string mint_provisional_session_id() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    std::array<std::uint8_t, 8> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return proto::hex_encode(bytes);
}

bool is_short_hex_id(std::string_view text) {
    if (text.size() != 16) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::expected<PreparedSession, std::string> harness_prepare(
    std::string_view endpoint, std::string_view adapter, std::string_view session_id,
    const runtime::manifest::Manifest& manifest, bool resume,
    const std::optional<std::filesystem::path>& install_dir, std::optional<std::string_view> node) {
    if (manifest.adapter.kind != runtime::manifest::AdapterKind::Harness)
        return std::unexpected(fmt::format(
            "adapter '{}' is kind={}, not a harness — the endpoint lifecycle verbs bring up harness endpoints",
            adapter, harness_kind_variant(manifest.adapter.kind)));

    const auto& session = manifest.session;
    const runtime::manifest::SessionRole* role = nullptr;
    if (resume && session.resume)
        role = &*session.resume;
    else if (session.self_)
        role = &*session.self_;
    if (!role)
        return std::unexpected(
            fmt::format("adapter '{}' declares no [session.self] — nothing to bring up", adapter));

    runtime::TemplateVars vars;
    vars.insert_or_assign("id", std::string(endpoint));
    vars.insert_or_assign("adapter_name", std::string(adapter));
    vars.insert_or_assign("session_id", std::string(session_id));
    vars.insert_or_assign("session_name", std::string(endpoint));
    if (node) vars.insert_or_assign("node", std::string(*node));
    runtime::template_vars_set_adapter(vars, install_dir, adapter);

    auto argv = runtime::expand_command_argv(role->command, vars);
    if (!argv) return std::unexpected(argv.error().text());
    if (argv->empty()) return std::unexpected(std::string("empty session command"));

    PreparedSession prepared;
    prepared.argv = std::move(*argv);
    // The manifest's table is keyed by name, so this walk is in name order.
    for (const auto& [name, entry] : manifest.env) {
        if (entry.direction != runtime::manifest::EnvDirection::Inject || !entry.value) continue;
        auto value = runtime::expand_template_word(*entry.value, vars);
        if (!value) return std::unexpected(value.error().text());
        prepared.env.insert_or_assign(name, std::move(*value));
    }
    if (manifest.message_idle_translation_binary)
        prepared.translation_binary =
            runtime::build_translation_command(*manifest.message_idle_translation_binary, install_dir, adapter);
    return prepared;
}

std::string harness_program_path(const HarnessRequest& request, const PreparedSession& prepared) {
    return request.install_dir ? runtime::resolve_program_path(prepared.argv.front(), *request.install_dir)
                               : prepared.argv.front();
}

wire::SpawnReq harness_spawn_request(const HarnessRequest& request, const PreparedSession& prepared) {
    wire::SpawnReq req;
    req.program = harness_program_path(request, prepared);
    req.args.assign(prepared.argv.begin() + 1, prepared.argv.end());
    req.rows = harness_session_rows;
    req.cols = harness_session_cols;
    req.endpoint = request.endpoint;
    if (request.cwd) req.cwd = harness_path_text(*request.cwd);
    req.env = prepared.env;
    req.translation_binary = prepared.translation_binary;
    req.adapter = request.adapter;
    if (request.install_dir) req.install_dir = harness_path_text(*request.install_dir);
    return req;
}

void launch_phase_line(std::string_view endpoint, std::chrono::steady_clock::time_point start,
                       std::string_view phase, std::string_view detail) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::string line = fmt::format("ER_LAUNCH_PHASE:{} phase={} t_ms={}", endpoint, phase, elapsed);
    if (!detail.empty()) {
        line += ' ';
        line += detail;
    }
    (void)proto::emit_line(line);
}

std::expected<wire::Spawned, std::string> harness_enter(const HarnessRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    auto phase = [&](std::string_view word, std::string_view detail = {}) {
        launch_phase_line(request.endpoint, start, word, detail);
    };
    phase("enter", fmt::format("adapter={}", request.adapter));

    std::optional<std::string_view> node;
    if (request.node) node = *request.node;
    auto prepared = harness_prepare(request.endpoint, request.adapter, request.session_id, request.manifest,
                                    request.resume, request.install_dir, node);
    if (!prepared) {
        phase("prepare_failed", fmt::format("err={}", prepared.error()));
        return std::unexpected(prepared.error());
    }
    phase("prepared");

    phase("connecting", fmt::format("program={}", harness_program_path(request, *prepared)));
    auto client = harness_broker_connect(request);
    if (!client) {
        phase("connect_failed", fmt::format("err={}", client.error().text()));
        return std::unexpected(fmt::format("broker connect: {}", client.error().text()));
    }
    phase("connected");
    phase("requested");

    const wire::SpawnReq req = harness_spawn_request(request, *prepared);
    auto spawned = wire::broker_spawn(*client, req);
    if (!spawned) {
        phase("spawn_failed", fmt::format("err={}", spawned.error().text()));
        return std::unexpected(fmt::format("broker spawn: {}", spawned.error().text()));
    }
    phase("spawned", fmt::format("session={} pid={}", spawned->session_id,
                                 spawned->pid ? fmt::format("Some({})", *spawned->pid) : std::string("None")));
    return *spawned;
}

std::expected<std::variant<wire::Spawned, wire::SpawnConflict>, std::string> harness_spawn_fresh(
    const HarnessRequest& request) {
    std::optional<std::string_view> node;
    if (request.node) node = *request.node;
    auto prepared = harness_prepare(request.endpoint, request.adapter, request.session_id, request.manifest,
                                    false, request.install_dir, node);
    if (!prepared) return std::unexpected(prepared.error());
    wire::SpawnReq req = harness_spawn_request(request, *prepared);
    auto client = harness_broker_connect(request);
    if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().text()));
    auto answer = wire::broker_spawn_fresh(*client, req);
    if (!answer) return std::unexpected(fmt::format("broker spawn: {}", answer.error().text()));
    return std::move(*answer);
}

}  // namespace vyn::hubs
