#include "vyn/web/lan/lan_bootstrap.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/proto/limits.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/lan_host.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/web/http/http_server.hpp"

namespace vyn::web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view lan_unsigned = "LAN_BOOTSTRAP_REFUSED:unsigned-exe";
constexpr std::string_view lan_text_type = "text/plain; charset=utf-8";

std::string lan_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Every answer: its status, content type and the body's length (a HEAD's too).
HttpResponse lan_static_response(std::uint16_t status, std::string_view content_type, std::string body,
                                 bool head) {
    return http_static_response(status, content_type, std::move(body), head);
}

HttpResponse lan_text_response(std::uint16_t status, std::string body, bool head) {
    return lan_static_response(status, lan_text_type, std::move(body), head);
}

HttpResponse lan_missing(std::string_view triple, bool head) {
    return lan_text_response(404, fmt::format("LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:{}:missing\n", triple), head);
}

// The process-wide state of the listener.
struct LanRunning {
    std::string url;
    LanVerifiedRelease release;
    std::string binder;
    std::uint16_t port = 0;
    std::unique_ptr<HttpServer> server;
};

struct LanState {
    std::mutex mu;
    std::optional<LanRunning> running;
    bool poisoned = false;
};

LanState& lan_state() {
    static auto* state = new LanState();  // lives as long as the process: the listener ends with it
    return *state;
}

std::once_flag lan_exe_once;
std::optional<fs::path>& lan_exe_at_start() {
    static std::optional<fs::path> path;
    return path;
}

LanUpRecord lan_up_record(const LanRunning& running, bool already_up) {
    LanUpRecord up;
    up.url = running.url;
    up.port = running.port;
    up.already_up = already_up;
    up.binder = running.binder;
    const auto& artifacts = running.release.artifacts;
    if (auto own = artifacts.find(running.release.triple); own != artifacts.end())
        up.shas.emplace_back(own->first, own->second);
    for (const auto& [triple, sha] : artifacts)
        if (triple != running.release.triple) up.shas.emplace_back(triple, sha);
    return up;
}

HttpResponse lan_serve_artifact(std::string_view triple, const fs::path& releases_dir,
                                const LanVerifiedRelease& release, const LanReleaseSource& source,
                                bool head) {
    const auto signed_sha = release.artifacts.find(std::string(triple));
    if (signed_sha == release.artifacts.end()) return lan_missing(triple, head);
    auto bytes = sys::read_file_bounded(source.artifact_path(releases_dir, triple),
                                        proto::limits::release_asset_bytes);
    if (!bytes) return lan_missing(triple, head);
    // Hashed on every request: a file changed in the cache since the start is
    // never handed out under the signed digest.
    if (proto::sha256_hex(*bytes) != signed_sha->second)
        return lan_text_response(
            404, fmt::format("LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:{}:sha-mismatch\n", triple), head);
    return lan_static_response(200, "application/octet-stream", std::move(*bytes), head);
}

}  // namespace

void lan_remember_executable() {
    std::call_once(lan_exe_once, [] {
        if (auto exe = sys::current_executable()) lan_exe_at_start() = *exe;
    });
}

bool lan_valid_triple(std::string_view triple) {
    return !triple.empty() && std::ranges::all_of(triple, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_';
    });
}

std::string_view lan_exe_name(std::string_view triple) {
    return triple.find("windows") != std::string_view::npos ? "vyn.exe" : "vyn";
}

LanRoute lan_route(std::string_view path) {
    std::vector<std::string_view> segments;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (!segment.empty()) segments.push_back(segment);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    using K = LanRoute::Kind;
    if (segments.size() == 1 && segments[0] == "install") return {K::InstallIndex, {}};
    if (segments.size() == 2 && segments[0] == "install" && lan_valid_triple(segments[1]))
        return {K::InstallPage, std::string(segments[1])};
    if (segments.size() == 3 && segments[0] == "bin" && lan_valid_triple(segments[1])) {
        const std::string_view exe = lan_exe_name(segments[1]);
        if (segments[2] == exe) return {K::Artifact, std::string(segments[1])};
        constexpr std::string_view suffix = ".release.json";
        if (segments[2].ends_with(suffix) && segments[2].substr(0, segments[2].size() - suffix.size()) == exe)
            return {K::Sidecar, std::string(segments[1])};
    }
    return {};
}

std::string lan_sidecar_json(std::string_view metadata_json, std::string_view signature_hex) {
    nlohmann::ordered_json j;
    j["metadata_json"] = std::string(metadata_json);
    j["signature_hex"] = std::string(signature_hex);
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string lan_install_index(std::string_view base_url,
                              const std::map<std::string, std::string>& artifacts) {
    std::string out = "# vyn bootstrap \u2014 pick YOUR platform's triple (this page never guesses it)\n#\n";
    for (const auto& [triple, sha] : artifacts)
        out += fmt::format("{}/install/{}\n", base_url, triple);
    out += "#\n# Each page carries that triple's sha256 and the install one-liner.\n";
    return out;
}

std::optional<std::string> lan_install_page(std::string_view base_url, std::string_view triple,
                                            const LanVerifiedRelease& release) {
    const auto found = release.artifacts.find(std::string(triple));
    if (found == release.artifacts.end()) return std::nullopt;
    const std::string_view exe = lan_exe_name(triple);
    const std::string url = fmt::format("{}/bin/{}/{}", base_url, triple, exe);
    const std::string& sha = found->second;
    const bool windows = triple.find("windows") != std::string_view::npos;
    std::vector<std::string> lines{fmt::format("# vyn bootstrap \u2014 {}", triple), "#",
                                   "# 1. download the binary and its provenance sidecar:"};
    if (windows) {
        lines.push_back(fmt::format("Invoke-WebRequest -Uri {} -OutFile .\\{}", url, exe));
        lines.push_back(
            fmt::format("Invoke-WebRequest -Uri {}.release.json -OutFile .\\{}.release.json", url, exe));
        // Computed by the system's own tool, before the downloaded program runs:
        // a tampered program would print whatever digest it is asked for.
        lines.push_back(fmt::format("(Get-FileHash .\\{} -Algorithm SHA256).Hash.ToLower()", exe));
    } else {
        lines.push_back(fmt::format("curl -fsSLO {}", url));
        lines.push_back(fmt::format("curl -fsSLO {}.release.json", url));
        lines.push_back(fmt::format("sha256sum ./{}", exe));
        lines.push_back(fmt::format("chmod +x ./{}", exe));
    }
    lines.push_back("#");
    lines.push_back("# 2. install it, refusing anything but these exact bytes:");
    lines.push_back(
        windows
            ? fmt::format(".\\{0} install --expect-sha256 {1} --release-json .\\{0}.release.json", exe, sha)
            : fmt::format("./{0} install --expect-sha256 {1} --release-json ./{0}.release.json", exe, sha));
    lines.push_back("#");
    lines.push_back("# The install prints the sha256 of what you downloaded BEFORE it verifies.");
    lines.push_back("# Compare that line against the serving machine's own start line:");
    lines.push_back(fmt::format("#   sha256 {} {}", triple, sha));
    lines.push_back("# Two machines, one LAN, one human comparing two lines \u2014 that is the anchor.");
    std::string page;
    for (const auto& line : lines)
        page += line + "\n";
    return page;
}

HttpResponse lan_handle_request(std::string_view method, std::string_view path, const fs::path& releases_dir,
                                const LanVerifiedRelease& release, std::string_view base_url,
                                const LanReleaseSource& source) {
    const bool head = method == "HEAD";
    if (!head && method != "GET") {
        HttpResponse r;
        r.status = 405;
        r.headers = {{"allow", "GET, HEAD"}};
        r.body = std::string("GET only\n");
        return r;
    }
    const LanRoute route = lan_route(path);
    switch (route.kind) {
        case LanRoute::Kind::InstallIndex:
            return lan_text_response(200, lan_install_index(base_url, release.artifacts), head);
        case LanRoute::Kind::InstallPage:
            if (auto page = lan_install_page(base_url, route.triple, release))
                return lan_text_response(200, std::move(*page), head);
            return lan_missing(route.triple, head);
        case LanRoute::Kind::Sidecar:
            if (release.artifacts.contains(route.triple))
                return lan_static_response(200, "application/json", release.sidecar_json, head);
            return lan_missing(route.triple, head);
        case LanRoute::Kind::Artifact:
            return lan_serve_artifact(route.triple, releases_dir, release, source, head);
        case LanRoute::Kind::NotFound:
            break;
    }
    return lan_text_response(
        404,
        "NOT_FOUND: the vyn LAN bootstrap listener serves only /bin/<triple>/vyn[.exe], its "
        ".release.json sidecar, and /install \u2014 no other resource exists on this port.\n",
        head);
}

std::expected<LanVerifiedRelease, std::string> lan_verify_running_release(const fs::path& exe,
                                                                          const fs::path& releases_dir,
                                                                          const LanReleaseSource& source) {
    // The process's own image is read through the kernel's link to it: the path
    // may already hold a newer file that an update swapped in.
    fs::path image = exe;
    if (auto own = sys::current_executable(); own && *own == exe) image = "/proc/self/exe";
    auto bytes = sys::read_file_bounded(image, proto::limits::release_asset_bytes);
    if (!bytes) return std::unexpected(std::string(lan_unsigned));
    const std::string digest = proto::sha256_hex(*bytes);
    const LanStaged staged = source.load_staged(releases_dir);
    const auto applied = source.applied_version(releases_dir);
    if (staged.kind != LanStaged::Kind::Set) return std::unexpected(std::string(lan_unsigned));
    auto set = source.verify_set(staged);
    if (!set) return std::unexpected(std::string(lan_unsigned));
    const auto own = set->artifacts.find(source.platform_triple);
    if (own == set->artifacts.end()) return std::unexpected(std::string(lan_unsigned));
    if (lan_lower(own->second) != digest)
        return std::unexpected(std::string("LAN_BOOTSTRAP_REFUSED:sha-mismatch"));
    if (!applied || *applied != set->version)
        return std::unexpected(std::string("LAN_BOOTSTRAP_REFUSED:set-not-applied"));
    LanVerifiedRelease release;
    release.triple = source.platform_triple;
    release.sidecar_json = lan_sidecar_json(staged.metadata_json, staged.signature_hex);
    release.version = set->version;
    for (const auto& [triple, sha] : set->artifacts)
        release.artifacts[triple] = lan_lower(sha);
    return release;
}

std::expected<LanUpRecord, std::string> lan_bootstrap_start(const fs::path& home, std::uint16_t port,
                                                            const LanReleaseSource& source) {
    LanState& state = lan_state();
    std::lock_guard lock(state.mu);
    if (state.poisoned) return std::unexpected(std::string("LAN_BOOTSTRAP_POISONED"));
    try {
        if (state.running) return lan_up_record(*state.running, true);
        fs::path exe;
        if (lan_exe_at_start()) {
            exe = *lan_exe_at_start();
        } else if (auto now = sys::current_executable()) {
            exe = *now;
        } else {
            return std::unexpected(fmt::format("{} ({})", lan_unsigned, now.error().message()));
        }
        const fs::path releases_dir = store::releases_dir_in(home);
        auto release = lan_verify_running_release(exe, releases_dir, source);
        if (!release) return std::unexpected(release.error());

        // The base address is known only once the port is; it is set between
        // the bind and the start of the loop, so every request sees it.
        auto base = std::make_shared<std::string>();
        HttpServerConfig config;
        config.thread_name = "vyn-lan-bootstrap";  // Linux keeps "vyn-lan-bootstr"
        config.listen = sys::SocketAddr::v4(0, 0, 0, 0, port);
        config.handler = [base, releases_dir, release = *release, source](HttpRequest request,
                                                                          HttpResponder responder) {
            std::move(responder).respond(lan_handle_request(request.head.method, request.head.path,
                                                            releases_dir, release, *base, source));
        };
        config.on_bound = [base](std::uint16_t bound) {
            *base = fmt::format("http://{}:{}", sys::lan_host_text(), bound);
        };
        auto server = HttpServer::start(std::move(config));
        if (!server && server.error().step == HttpStartError::Step::Thread)
            return std::unexpected(fmt::format("LAN_BOOTSTRAP_THREAD_FAIL: {}", server.error().message()));
        if (!server)
            return std::unexpected(
                fmt::format("LAN_BOOTSTRAP_BIND_FAIL: port {}: {}", port, server.error().message()));
        const std::uint16_t bound = (*server)->port();
        LanRunning running;
        running.url = *base + "/install";
        running.release = std::move(*release);
        running.binder = exe.string();
        running.port = bound;
        running.server = std::move(*server);
        state.running = std::move(running);
        return lan_up_record(*state.running, false);
    } catch (...) {
        state.poisoned = true;
        throw;
    }
}

std::expected<bool, std::string> lan_bootstrap_stop() {
    LanState& state = lan_state();
    std::unique_ptr<HttpServer> server;
    {
        std::lock_guard lock(state.mu);
        if (state.poisoned) return std::unexpected(std::string("LAN_BOOTSTRAP_POISONED"));
        if (!state.running) return false;
        server = std::move(state.running->server);
        state.running.reset();
    }
    if (server) server->stop();
    return true;
}

std::optional<LanUpRecord> lan_bootstrap_status() {
    LanState& state = lan_state();
    std::lock_guard lock(state.mu);
    if (state.poisoned || !state.running) return std::nullopt;
    return lan_up_record(*state.running, true);
}

}  // namespace vyn::web
