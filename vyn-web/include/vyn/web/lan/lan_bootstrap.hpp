#pragma once
// The LAN bootstrap listener: a small plain-HTTP server on every IPv4
// interface from which a new machine on the network fetches the executable of
// its platform, its signed provenance sidecar and the install pages. It
// starts only when the running executable is provably the release it hands
// out (its SHA-256 is the signed digest for this build's platform in the
// staged, verified update set, and that set is the one applied), and it serves
// the artifact files of that set from the release cache, each hashed again
// against the signed digest on every request. One listener per process, on
// its own thread "vyn-lan-bootstrap", until a stop or the process's end; the serve
// host's LanBootstrap, LanStop and LanStatus requests drive it.
//
// The release cache and its verification belong to the update module, which
// this one does not reach: the daemon hands them in as a LanReleaseSource.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/web/http/http_message.hpp"

namespace vyn::web {

// What is staged in the release cache, as the update module reads it.
struct LanStaged {
    enum class Kind { Nothing, Single, Set } kind = Kind::Nothing;  // Set: complete, every artifact cached
    std::string metadata_json;
    std::string signature_hex;
};

// A verified update set: its version and, per platform triple, the signed SHA-256 text.
struct LanSignedSet {
    std::uint64_t version = 0;
    std::map<std::string, std::string> artifacts;
};

struct LanReleaseSource {
    std::function<LanStaged(const std::filesystem::path& releases_dir)> load_staged;
    // Verifies the staged set's signature and rules against the trusted keys.
    std::function<std::expected<LanSignedSet, std::string>(const LanStaged&)> verify_set;
    // The version of the applied record when it is in its `applied` phase.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path& releases_dir)> applied_version;
    // Where the cache keeps a triple's artifact.
    std::function<std::filesystem::path(const std::filesystem::path& releases_dir, std::string_view triple)>
        artifact_path;
    std::string platform_triple;  // this build's
};

// What the start check yields.
struct LanVerifiedRelease {
    std::string triple;
    std::string sidecar_json;
    std::uint64_t version = 0;
    std::map<std::string, std::string> artifacts;  // triple -> lower-case SHA-256 hex
    bool operator==(const LanVerifiedRelease&) const = default;
};

// The listener as the serve host reports it (LanUp).
struct LanUpRecord {
    std::string url;
    std::vector<std::pair<std::string, std::string>> shas;  // this build's triple first
    std::uint16_t port = 0;
    bool already_up = false;
    std::optional<std::string> binder;
    bool operator==(const LanUpRecord&) const = default;
};

// Records the running executable's path, once per process (daemon start-up).
void lan_remember_executable();

// Starts the listener for `home`'s release cache on `port` (0: the system
// picks), or answers the running one with already_up; the refusal text
// ("LAN_BOOTSTRAP_REFUSED:unsigned-exe", ":sha-mismatch", ":set-not-applied",
// "LAN_BOOTSTRAP_BIND_FAIL: port <p>: <error>", ...) otherwise.
std::expected<LanUpRecord, std::string> lan_bootstrap_start(const std::filesystem::path& home,
                                                            std::uint16_t port,
                                                            const LanReleaseSource& source);
// True when a listener was running (it stops at once).
std::expected<bool, std::string> lan_bootstrap_stop();
std::optional<LanUpRecord> lan_bootstrap_status();

// ---- The parts, for the tests ----------------------------------------------------

// The start check against the executable at `exe`.
std::expected<LanVerifiedRelease, std::string> lan_verify_running_release(
    const std::filesystem::path& exe, const std::filesystem::path& releases_dir,
    const LanReleaseSource& source);

struct LanRoute {
    enum class Kind { Artifact, Sidecar, InstallIndex, InstallPage, NotFound } kind = Kind::NotFound;
    std::string triple;
    bool operator==(const LanRoute&) const = default;
};
LanRoute lan_route(std::string_view path);
bool lan_valid_triple(std::string_view triple);
std::string_view lan_exe_name(std::string_view triple);  // "vyn.exe" for a Windows triple, else "vyn"
std::string lan_sidecar_json(std::string_view metadata_json, std::string_view signature_hex);
std::string lan_install_index(std::string_view base_url, const std::map<std::string, std::string>& artifacts);
std::optional<std::string> lan_install_page(std::string_view base_url, std::string_view triple,
                                            const LanVerifiedRelease& release);

// The answer of one request (method, raw path, HEAD) for a verified release.
HttpResponse lan_handle_request(std::string_view method, std::string_view path,
                                const std::filesystem::path& releases_dir, const LanVerifiedRelease& release,
                                std::string_view base_url, const LanReleaseSource& source);

}  // namespace vyn::web
