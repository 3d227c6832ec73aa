// daemon.json, the node's one configuration file: the resolved record every
// consumer reads (afresh at each use, never cached), the never-failing loader,
// the writer, and the locked edits the command line makes to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::daemon {

// Periods are kept in the file's unit and range: any unsigned 64-bit count of
// milliseconds passes through unchanged.
using Millis = std::chrono::duration<std::uint64_t, std::milli>;

// One endpoint brought up at every daemon start.
struct StartupEndpoint {
    std::string id;
    std::string adapter;             // the adapter option as saved, "<adapter>[:profile]"
    std::optional<std::string> cwd;  // none: no working directory is passed
    bool operator==(const StartupEndpoint&) const = default;
};

// The resolved contents of daemon.json, every field filled; the member
// initialisers are the defaults of an absent key.
struct DaemonConfig {
    Millis pulse_period{5000};
    std::uint64_t protection_window_ms = 2000;
    Millis crash_grace{2000};
    bool full_auto_update = false;
    bool relay_disabled = false;
    bool peer_pump = true;
    Millis registry_pump_period{30000};
    Millis registry_evict_after{300000};
    Millis notif_pump_period{15000};
    Millis sync_pull_period{60000};
    Millis update_check_period{3600000};
    std::optional<std::uint64_t> auto_suspend_after_ms;
    std::optional<std::string> resources_blurb;
    std::vector<std::string> detached_subnets;
    std::uint64_t worker_reap_ttl_secs = 86400;
    std::vector<StartupEndpoint> startup_endpoints;
    std::optional<std::uint16_t> docs_port;
    std::optional<std::uint16_t> lan_bootstrap_port;
    // "host:port" of the wide-area address lookup's bootstrap nodes; ships
    // empty, so nothing is looked up beyond the local network until a user sets them.
    std::vector<std::string> lookup_bootstrap;
    // The relay the node allocates on when direct paths fail ("turn:IP:port"),
    // and its account; ship empty. The password is a secret: daemon.json is
    // owner-only, and nothing prints it.
    std::vector<std::string> relay_urls;
    std::optional<std::string> relay_username;
    std::optional<std::string> relay_password;
    bool operator==(const DaemonConfig&) const = default;
};

// The stored document (every key optional) has no type of its own: its form is
// the field table of daemon_config.cpp. Callers that name the record after the
// file get the resolved record.
using DaemonConfigFile = DaemonConfig;

// The word saved for `relay` while relays are on (any word but "disabled" reads as on).
inline constexpr std::string_view kRelayDefaultWord = "default";

struct DaemonConfigError {
    enum class Kind {
        Unreadable,  // the file exists but cannot be read
        Invalid,     // the file was read but is no valid configuration document
        Serialise,   // the record cannot be written as JSON (text that is not UTF-8)
        Write,       // saving failed
        Lock,        // the edit lock beside the file cannot be taken
        Home,        // the home directory cannot be determined
        Exposed,     // it holds the relay password, other users may read it, and it cannot be made 0600
    } kind = Kind::Invalid;
    std::filesystem::path path;
    std::string detail;
    std::string text() const;
};

DaemonConfig daemon_config_default();

// Parses one document; any fault (syntax, a wrong type anywhere, a repeated
// key, a number out of range, an incomplete startup element) is an error
// whose text names the fault.
std::expected<DaemonConfig, std::string> daemon_config_parse(std::string_view text);

// The saved form: two-space indentation, keys in the file's fixed order, no
// trailing line break. Fails only on text that is not UTF-8.
std::expected<std::string, std::string> daemon_config_render(const DaemonConfig& config);

// `<home>/daemon.json`; fails only when no home can be determined.
std::filesystem::path daemon_config_path_in(const std::filesystem::path& home);
std::expected<std::filesystem::path, DaemonConfigError> daemon_config_path();

// The record of the file at `path`: the defaults for a missing, unreadable or
// invalid file. Never fails and never reports.
DaemonConfig daemon_config_read(const std::filesystem::path& path);
// daemon_config_read of daemon_config_path() (the defaults when there is no home).
DaemonConfig daemon_config_load();

// Like daemon_config_read, but tells a file that exists and cannot be used
// apart from a missing one (which gives the defaults). Edits start from this,
// so that they never replace a document they could not understand. A file
// that holds the relay password is made 0600 when other users may read it
// (one line on standard error says so), and refused (Exposed) when it cannot be.
std::expected<DaemonConfig, DaemonConfigError> daemon_config_read_checked(const std::filesystem::path& path);

// Writes the record to `path` through an atomic, durable replace under the lock
// file beside it; refuses, as daemon_config_edit does, over a file that exists
// but cannot be read or parsed.
std::expected<void, DaemonConfigError> daemon_config_save(const DaemonConfig& config,
                                                          const std::filesystem::path& path);

// Load, change, save under the lock file beside `path` ("daemon.json.lock"),
// so that two command-line edits never lose one another's change. Refuses,
// leaving the file as it is, when the file exists but cannot be read or parsed.
std::expected<void, DaemonConfigError> daemon_config_edit(const std::filesystem::path& path,
                                                          const std::function<void(DaemonConfig&)>& change);

// Replaces the first entry with the same id (keeping its position) or appends
// it; true when an entry was replaced.
bool startup_endpoint_apply_set(DaemonConfig& config, const StartupEndpoint& entry);
// Removes every entry with that id; true when the list got shorter.
bool startup_endpoint_apply_remove(DaemonConfig& config, std::string_view id);
// Gives the entries of old_id the new id (an endpoint rename carries its
// startup default); true when one moved. An entry already under the new id
// wins over the moved one.
bool startup_endpoint_apply_rename(DaemonConfig& config, std::string_view old_id, std::string_view new_id);
// The detach/attach verbs with --save: every entry equal to the name is
// removed, and the name is appended again when detaching.
void detached_subnets_apply(DaemonConfig& config, std::string_view subnet, bool detached);

// The edits of `vyn endpoint auto-start`, on daemon_config_path() or on `path`.
// The file is saved (normalised) also when nothing changed.
std::expected<bool, DaemonConfigError> startup_endpoint_set(const StartupEndpoint& entry);
std::expected<bool, DaemonConfigError> startup_endpoint_set(const StartupEndpoint& entry,
                                                            const std::filesystem::path& path);
std::expected<bool, DaemonConfigError> startup_endpoint_remove(std::string_view id);

// The rename and purge of an endpoint: they touch daemon.json only when it
// lists the id, so a node without startup defaults gets no file.
bool startup_endpoint_listed(std::string_view id, const std::filesystem::path& path);
std::expected<bool, DaemonConfigError> startup_endpoint_rename(std::string_view old_id, std::string_view new_id);
std::expected<bool, DaemonConfigError> startup_endpoint_rename(std::string_view old_id, std::string_view new_id,
                                                               const std::filesystem::path& path);
std::expected<bool, DaemonConfigError> startup_endpoint_forget(std::string_view id);
std::expected<bool, DaemonConfigError> startup_endpoint_remove(std::string_view id,
                                                               const std::filesystem::path& path);

}  // namespace vyn::daemon
