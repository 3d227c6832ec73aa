#include "vyn/daemon/daemon_names.hpp"

#include "vyn/msg/broker_deliver.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/siphash.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/unix_socket.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <limits>

namespace vyn::daemon {

namespace {

constexpr std::string_view heartbeat_name = "pump-heartbeat.json";
constexpr std::string_view health_name = "pump-health.json";

template <typename F>
auto in_home(F&& f) -> IoResult<decltype(f(std::declval<const Path&>()))> {
    auto home = store::home_dir();
    if (!home) return std::unexpected(home.error());
    return f(*home);
}

// ---- hash feed ----

class Feed {
  public:
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void raw(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
    void sized(std::string_view s) {
        u64(s.size());
        raw(s);
    }
    void byte(std::uint8_t b) { bytes_.push_back(b); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

  private:
    std::vector<std::uint8_t> bytes_;
};

bool is_drive_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
std::uint8_t upper(char c) {
    return static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

// The text up to the first separator and what follows it (the separator kept).
std::pair<std::string_view, std::string_view> cut(std::string_view s, bool backslash_only) {
    std::size_t at = backslash_only ? s.find('\\') : s.find_first_of("\\/");
    if (at == std::string_view::npos) return {s, {}};
    return {s.substr(0, at), s.substr(at)};
}

// Reads a Windows prefix into the feed; returns the rest of the path and whether
// the prefix was a verbatim one (after which only "\" separates).
std::pair<std::string_view, bool> windows_prefix(std::string_view p, Feed& feed) {
    if (p.starts_with("\\\\?\\")) {
        std::string_view rest = p.substr(4);
        if (rest.starts_with("UNC\\")) {
            auto [server, after_server] = cut(rest.substr(4), true);
            std::string_view share, tail;
            if (!after_server.empty()) std::tie(share, tail) = cut(after_server.substr(1), true);
            feed.u64(1);
            feed.sized(server);
            feed.sized(share);
            return {tail, true};
        }
        if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == ':' &&
            (rest.size() == 2 || rest[2] == '\\')) {
            feed.u64(2);
            feed.byte(upper(rest[0]));
            return {rest.substr(2), true};
        }
        auto [name, tail] = cut(rest, true);
        feed.u64(0);
        feed.sized(name);
        return {tail, true};
    }
    if (p.starts_with("\\\\.\\")) {
        auto [name, tail] = cut(p.substr(4), false);
        feed.u64(3);
        feed.sized(name);
        return {tail, false};
    }
    if (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) {
        auto [server, after_server] = cut(p.substr(2), false);
        std::string_view share, tail;
        if (!after_server.empty()) std::tie(share, tail) = cut(after_server.substr(1), false);
        // Only a complete \\server\share is a UNC prefix.
        if (!server.empty() && !share.empty()) {
            feed.u64(4);
            feed.sized(server);
            feed.sized(share);
            return {tail, false};
        }
        return {p, false};
    }
    if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == ':') {
        feed.u64(5);
        feed.byte(upper(p[0]));
        return {p.substr(2), false};
    }
    return {p, false};
}

}  // namespace

Path daemon_pid_path_in(const Path& home) {
    return home / "daemon.pid";
}
Path brain_ready_path_in(const Path& home) {
    return home / "brain.ready";
}
Path pump_heartbeat_path_in(const Path& home) {
    return store::identity_dir_in(home) / heartbeat_name;
}
Path pump_health_path_in(const Path& home) {
    return pump_heartbeat_path_in(home).replace_filename(health_name);
}

IoResult<Path> daemon_pid_path() {
    return in_home(daemon_pid_path_in);
}
IoResult<Path> brain_ready_path() {
    return in_home(brain_ready_path_in);
}
IoResult<Path> pump_heartbeat_path() {
    return in_home(pump_heartbeat_path_in);
}

std::vector<std::uint8_t> path_hash_feed(std::string_view path, PathStyle style) {
    Feed feed;
    bool verbatim = false;
    std::string_view rest = path;
    if (style == PathStyle::Windows) std::tie(rest, verbatim) = windows_prefix(path, feed);

    auto is_sep = [&](char c) {
        if (style == PathStyle::Posix) return c == '/';
        return c == '\\' || (!verbatim && c == '/');
    };
    std::uint64_t bits = 0;
    auto piece = [&](std::string_view s) {
        if (s.empty()) return;
        feed.raw(s);
        bits = std::rotr(bits + s.size(), 2);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (!is_sep(rest[i])) continue;
        if (i > start) piece(rest.substr(start, i - start));
        start = i + 1;
        // A "." piece right after a separator names the same directory.
        if (!verbatim && start < rest.size() && rest[start] == '.' &&
            (start + 1 == rest.size() || is_sep(rest[start + 1]))) {
            start += 1;
        }
    }
    if (start < rest.size()) piece(rest.substr(start));
    feed.u64(bits);
    return feed.take();
}

std::string path_hash_hex(std::string_view path, PathStyle style) {
    return fmt::format("{:016x}", store::siphash13(path_hash_feed(path, style)));
}

std::string home_hash_hex_in(const Path& home) {
    return path_hash_hex(home.native(), PathStyle::Posix);
}

IoResult<std::string> home_hash_hex() {
    return in_home(home_hash_hex_in);
}

std::string_view daemon_socket_kind_word(DaemonSocket kind) {
    switch (kind) {
        case DaemonSocket::Seed:
            return "seed";
        case DaemonSocket::Broker:
            return "broker";
        case DaemonSocket::Drive:
            return "drive";
        case DaemonSocket::Digest:
            return "digest";
        case DaemonSocket::Tunnel:
            return "tunnel";
        case DaemonSocket::Service:
            return "service";
    }
    return "unknown";
}

std::string daemon_socket_name_for_hash(DaemonSocket kind, std::string_view hash_hex) {
    return fmt::format("vyn-daemon-{}-{}.sock", daemon_socket_kind_word(kind), hash_hex);
}

std::string daemon_socket_name_in(const Path& home, DaemonSocket kind) {
    return daemon_socket_name_for_hash(kind, home_hash_hex_in(home));
}

namespace {
IoResult<std::string> socket_name(DaemonSocket kind) {
    return in_home([kind](const Path& home) { return daemon_socket_name_in(home, kind); });
}
}  // namespace

IoResult<std::string> seed_socket_name() {
    return socket_name(DaemonSocket::Seed);
}
IoResult<std::string> broker_socket_name() {
    return socket_name(DaemonSocket::Broker);
}
IoResult<std::string> drive_socket_name() {
    return socket_name(DaemonSocket::Drive);
}
IoResult<std::string> digest_socket_name() {
    return socket_name(DaemonSocket::Digest);
}
IoResult<std::string> tunnel_socket_name() {
    return socket_name(DaemonSocket::Tunnel);
}
IoResult<std::string> service_socket_name() {
    return socket_name(DaemonSocket::Service);
}

IoResult<Path> socket_file_path(const Path& runtime_dir, std::string_view name) {
    Path path = runtime_dir / std::string(name);
    const std::size_t length = path.native().size();
    if (length > socket_path_max) {
        return std::unexpected(store::IoError::with_text(
            std::errc::filename_too_long,
            fmt::format(
                "local socket path too long: {} is {} bytes, the limit is {}; set XDG_RUNTIME_DIR to a "
                "shorter directory",
                path.native(), length, socket_path_max)));
    }
    return path;
}

IoResult<Path> daemon_socket_path(DaemonSocket kind) {
    auto name = socket_name(kind);
    if (!name) return std::unexpected(name.error());
    auto dir = sys::private_runtime_dir();
    if (!dir) return std::unexpected(store::IoError::system(dir.error()));
    return socket_file_path(*dir, *name);
}

std::optional<std::int64_t> pump_heartbeat_read_at(const Path& file) {
    auto text = sys::read_file(file);
    if (!text) return std::nullopt;
    for (std::size_t i = 0; i < text->size();) {
        auto c = proto::utf8_decode_at(*text, i);
        if (!c.valid) return std::nullopt;
        i += c.len;
    }
    auto read = proto::json_read<nlohmann::json>(*text);
    if (!read) return std::nullopt;
    const auto& value = *read;
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(v);
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> pump_heartbeat_read() {
    auto path = pump_heartbeat_path();
    if (!path) return std::nullopt;
    return pump_heartbeat_read_at(*path);
}

std::optional<Path> pump_health_file_for_status_in(const Path& home) {
    Path file = pump_health_path_in(home);
    std::error_code ec;
    auto st = std::filesystem::status(file, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) return std::nullopt;
    return file;
}

std::optional<Path> pump_health_file_for_status() {
    auto home = store::home_dir();
    if (!home) return std::nullopt;
    return pump_health_file_for_status_in(*home);
}

bool endpoint_is_broker_hosted_in(std::string_view id, const Path& endpoint_root, const Path& registry_base) {
    return msg::endpoint_is_broker_hosted_in(id, endpoint_root, registry_base);
}

bool endpoint_is_broker_hosted(std::string_view id, const Path& registry_base) {
    auto home = store::home_dir();
    if (!home) return false;
    return endpoint_is_broker_hosted_in(id, store::endpoint_root_dir_in(*home), registry_base);
}

}  // namespace vyn::daemon
