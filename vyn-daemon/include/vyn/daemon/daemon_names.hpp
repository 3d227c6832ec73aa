#pragma once
// The fixed names by which the daemon, the brain, the command line and the api
// verbs find each other: files below the home, the six local socket names
// (unique per home through a hash of the home's path) and where their socket
// files go on this platform; plus the small readers that sit beside them (pump
// heartbeat and health, and whether the broker hosts an endpoint).

#include "vyn/store/home.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::daemon {

using store::IoResult;
using store::Path;

// ---- Files below the home ----

Path daemon_pid_path_in(const Path& home);      // daemon.pid
Path brain_ready_path_in(const Path& home);     // brain.ready
Path pump_heartbeat_path_in(const Path& home);  // identity/pump-heartbeat.json
Path pump_health_path_in(const Path& home);     // identity/pump-health.json
IoResult<Path> daemon_pid_path();
IoResult<Path> brain_ready_path();
IoResult<Path> pump_heartbeat_path();

// ---- The home hash ----

// How a path's text is cut into pieces for hashing. The daemon of this platform
// hashes POSIX paths; the Windows form is kept so both hash alike where the two
// meet (and so the hash can be checked against known values).
enum class PathStyle { Posix, Windows };

// The bytes fed to the hash: a Windows prefix (kind and payload), then every
// non-empty piece of the path, then a word folded from the piece lengths.
// Doubled and trailing separators and "." pieces after a separator do not count.
std::vector<std::uint8_t> path_hash_feed(std::string_view path, PathStyle style);
// SipHash-1-3 with a zero key over the feed, as 16 lower-case hex digits.
std::string path_hash_hex(std::string_view path, PathStyle style);

// The hash of the home path exactly as the home resolves (not made absolute).
std::string home_hash_hex_in(const Path& home);
IoResult<std::string> home_hash_hex();

// ---- Local socket names ----

enum class DaemonSocket { Seed, Broker, Drive, Digest, Tunnel, Service };
inline constexpr std::array<DaemonSocket, 6> all_daemon_sockets = {
    DaemonSocket::Seed,   DaemonSocket::Broker, DaemonSocket::Drive,
    DaemonSocket::Digest, DaemonSocket::Tunnel, DaemonSocket::Service};

std::string_view daemon_socket_kind_word(DaemonSocket kind);  // "seed", "broker", ...
// "vyn-daemon-<kind>-<hash>.sock"
std::string daemon_socket_name_for_hash(DaemonSocket kind, std::string_view hash_hex);
std::string daemon_socket_name_in(const Path& home, DaemonSocket kind);

IoResult<std::string> seed_socket_name();
IoResult<std::string> broker_socket_name();
IoResult<std::string> drive_socket_name();
IoResult<std::string> digest_socket_name();
IoResult<std::string> tunnel_socket_name();
IoResult<std::string> service_socket_name();

// ---- Where the socket files live ----

// The most bytes a socket file path can have here (the address holds 108 with
// its terminating NUL).
inline constexpr std::size_t socket_path_max = 107;

// The socket file of a name inside the given directory. A path that would not
// fit a socket address fails (filename_too_long) with the line "local socket
// path too long: <path> is <n> bytes, the limit is 107; set XDG_RUNTIME_DIR to a
// shorter directory".
IoResult<Path> socket_file_path(const Path& runtime_dir, std::string_view name);

// Where the daemon's socket of this kind lives for the resolved home: its name in
// the user's private runtime directory (created 0700 and checked when missing).
IoResult<Path> daemon_socket_path(DaemonSocket kind);

// ---- Readers ----

// The heartbeat file holds one JSON integer in the signed 64-bit range. A missing
// or unreadable file, text that is not UTF-8, and any other JSON value (a
// fraction, a string, a number out of range) read as none.
std::optional<std::int64_t> pump_heartbeat_read_at(const Path& file);
std::optional<std::int64_t> pump_heartbeat_read();

// The pump health file beside the heartbeat, when its metadata can be read; the
// status view hands that file to the pump health reader. None otherwise.
std::optional<Path> pump_health_file_for_status_in(const Path& home);
std::optional<Path> pump_health_file_for_status();

// True when the endpoint is live, has no listener of its own in the agents
// registry at `registry_base`, and its record says the broker controls it; only
// then does delivery go through the broker socket.
bool endpoint_is_broker_hosted_in(std::string_view id, const Path& endpoint_root, const Path& registry_base);
bool endpoint_is_broker_hosted(std::string_view id, const Path& registry_base);

}  // namespace vyn::daemon
