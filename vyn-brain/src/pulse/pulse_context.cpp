#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "vyn/brain/pulse/pulse.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/project/project_identity.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_times.hpp"

namespace vyn::brain::pulse {

namespace {

// Far above any real manifest; a bigger file is not read.
constexpr std::size_t pulse_manifest_max_bytes = 4 * 1024 * 1024;

std::mutex& warned_keys_lock() {
    static std::mutex lock;
    return lock;
}

std::set<std::string, std::less<>>& warned_keys() {
    static std::set<std::string, std::less<>> keys;
    return keys;
}

std::optional<std::string> read_manifest_bytes(const PulseContext& ctx) {
    if (!ctx.adapter_dir) return std::nullopt;
    auto bytes = sys::read_file_bounded(*ctx.adapter_dir / "manifest.toml", pulse_manifest_max_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

runtime::Runtime runtime_for(const runtime::manifest::Manifest& manifest,
                             const std::optional<std::filesystem::path>& adapter_dir) {
    if (adapter_dir) return runtime::runtime_new_with_home(manifest, adapter_dir->string());
    return runtime::runtime_new(manifest);
}

// Invalid UTF-8 sequences become U+FFFD, so that a stray byte fails the parse
// of the text rather than the decoding of the file.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len != 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> resolve_drop_dir(std::string_view dir,
                                                      const std::optional<std::string>& cwd) {
    std::filesystem::path p{std::string(dir)};
    if (p.is_absolute()) return p;
    if (!cwd || cwd->empty()) return std::nullopt;
    return std::filesystem::path(*cwd) / p;
}

std::string_view strike_kind_word(StrikeKind kind) {
    return kind == StrikeKind::Turn ? "turn" : "ingest";
}

PulseHooks pulse_hooks_default(const std::filesystem::path& home) {
    (void)home;
    PulseHooks hooks;
    hooks.now_ms = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    hooks.file_stamp = [](const std::filesystem::path& path) -> std::optional<FileStamp> {
        auto times = sys::file_times(path);
        if (!times) {
            if (times.error() == std::errc::no_such_file_or_directory) return std::nullopt;
            return FileStamp{};
        }
        return FileStamp{times->birth_ms, times->modified_ms};
    };
    hooks.diag = [](std::string_view line) { (void)proto::emit_line(line); };
    return hooks;
}

std::shared_ptr<const runtime::manifest::Manifest> PulseContext::manifest_copy() const {
    std::shared_lock lock(manifest_lock);
    return manifest;
}

std::shared_ptr<const runtime::Runtime> PulseContext::runtime_copy() const {
    std::shared_lock lock(runtime_lock);
    return runtime;
}

std::filesystem::path PulseContext::endpoint_dir() const {
    auto dir = store::endpoint_dir_in(endpoint_root, id);
    return dir ? *dir : endpoint_root / id;
}

void PulseContext::diag(std::string_view line) const {
    if (hooks.diag) hooks.diag(line);
}

std::uint64_t PulseContext::now_ms() const {
    return hooks.now_ms();
}

std::unique_ptr<PulseContext> pulse_context_new(const runtime::manifest::Manifest& manifest,
                                                std::string_view id, const PulseConfig& config,
                                                const std::optional<std::filesystem::path>& adapter_dir,
                                                const std::filesystem::path& home, LiveContext& live) {
    if (!manifest.session.psyche_init) return nullptr;
    auto ctx = std::make_unique<PulseContext>();
    ctx->config = config;
    ctx->id = std::string(id);
    ctx->adapter_dir = adapter_dir;
    ctx->commune_dir = manifest.session.commune_dir;
    ctx->signoff_dir = manifest.session.signoff_dir;
    ctx->home = home;
    ctx->endpoint_root = store::join_endpoint_root(home);
    ctx->live = &live;
    ctx->hooks = pulse_hooks_default(home);
    ctx->manifest = std::make_shared<const runtime::manifest::Manifest>(manifest);
    ctx->runtime = std::make_shared<const runtime::Runtime>(runtime_for(manifest, adapter_dir));
    return ctx;
}

void warn_once(const PulseContext& ctx, std::string_view key, std::string_view message) {
    {
        std::lock_guard lock(warned_keys_lock());
        if (!warned_keys().emplace(key).second) return;
    }
    ctx.diag(message);
}

void emit_io_event(const PulseContext& ctx, std::string_view kind, std::string_view payload) {
    if (!ctx.hooks.io_emit) return;
    for (const auto& error : ctx.hooks.io_emit(ctx.id, kind, payload))
        ctx.diag("IO_SINK_WARN:" + error);
}

std::string project_anchor_for(const PulseContext& ctx, const std::optional<std::string>& cwd) {
    if (!cwd || cwd->empty()) return {};
    std::error_code ec;
    if (std::filesystem::equivalent(*cwd, ctx.home, ec) || std::filesystem::path(*cwd) == ctx.home) return {};
    return store::project_id_for_dir(*cwd);
}

std::optional<std::string> manifest_fingerprint(const PulseContext& ctx) {
    auto bytes = read_manifest_bytes(ctx);
    if (!bytes) return std::nullopt;
    return proto::sha256_hex(*bytes);
}

void manifest_refresh(PulseContext& ctx, std::optional<std::string>& fingerprint) {
    auto bytes = read_manifest_bytes(ctx);
    if (!bytes) return;
    auto digest = proto::sha256_hex(*bytes);
    if (fingerprint == digest) return;
    auto parsed = runtime::manifest::manifest_parse(utf8_lossy(*bytes));
    if (!parsed) return;
    auto fresh_runtime = std::make_shared<const runtime::Runtime>(runtime_for(*parsed, ctx.adapter_dir));
    {
        std::unique_lock lock(ctx.runtime_lock);
        ctx.runtime = std::move(fresh_runtime);
    }
    {
        std::unique_lock lock(ctx.manifest_lock);
        ctx.manifest = std::make_shared<const runtime::manifest::Manifest>(std::move(*parsed));
    }
    fingerprint = std::move(digest);
}

}  // namespace vyn::brain::pulse
