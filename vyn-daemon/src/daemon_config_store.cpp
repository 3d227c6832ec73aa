// daemon.json on disk: the lenient read every consumer uses, the checked read,
// and saves and edits through the stores' locked update.
#include <fmt/format.h>

#include <algorithm>

#include "vyn/daemon/daemon_config.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/unusable_note.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::daemon {

namespace {

using Path = std::filesystem::path;

DaemonConfigError config_error(DaemonConfigError::Kind kind, Path path, std::string detail) {
    return DaemonConfigError{kind, std::move(path), std::move(detail)};
}

// not_a_directory counts as missing too: if a parent in the path is a plain file, nothing can
// exist beneath it.
bool is_missing(std::error_code ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// A torn daemon.json would read back as all defaults: it is replaced in one
// durable step, and only under its lock.
constexpr store::WholeFileFormat<DaemonConfig> config_format{.parse = daemon_config_parse,
                                                             .render = daemon_config_render,
                                                             .missing = daemon_config_default,
                                                             .durable = true};

// Translates the store's error into the daemon's own kind, carrying file and detail over
// unchanged. Success passes straight through.
std::expected<void, DaemonConfigError> as_config_error(std::expected<void, store::WholeFileError> r) {
    if (r) return {};
    using K = store::WholeFileError::Kind;
    using D = DaemonConfigError::Kind;
    const store::WholeFileError& e = r.error();
    // A kind that no case below covers would be reported as a write error.
    D kind = D::Write;
    switch (e.kind) {
        case K::Home:
            kind = D::Home;
            break;
        case K::Lock:
            kind = D::Lock;
            break;
        case K::Unreadable:
            kind = D::Unreadable;
            break;
        case K::Unparsable:
            kind = D::Invalid;
            break;
        case K::Serialise:
            kind = D::Serialise;
            break;
        case K::Write:
            kind = D::Write;
            break;
    }
    return std::unexpected(config_error(kind, e.file, e.detail));
}

}  // namespace

// Words each kind for the person who has to act on it. The texts for unreadable, invalid and
// exposed files also say that the file was left as it is.
std::string DaemonConfigError::text() const {
    const std::string p = path.string();
    switch (kind) {
        case Kind::Unreadable:
            return fmt::format("cannot read {}: {} — the file was left as it is", p, detail);
        case Kind::Invalid:
            return fmt::format(
                "{} is not a valid daemon configuration ({}) — fix or remove it; it was left as it is", p,
                detail);
        case Kind::Serialise:
            return fmt::format("cannot write the daemon configuration as JSON: {}", detail);
        case Kind::Write:
            return fmt::format("cannot write {}: {}", p, detail);
        case Kind::Lock:
            return fmt::format("cannot lock {}: {}", p, detail);
        case Kind::Exposed:
            return fmt::format(
                "{} holds the relay password and other users may read it, and it cannot be made owner-only "
                "({}) — make it readable by its owner only (chmod 600); it was left as it is",
                p, detail);
        case Kind::Home:
            break;
    }
    // A Home error arises before any path is known, so its detail is the whole message.
    return detail;
}

Path daemon_config_path_in(const Path& home) {
    return home / "daemon.json";
}

// Fails only when the home directory cannot be determined; whether the file exists is not looked
// at here.
std::expected<Path, DaemonConfigError> daemon_config_path() {
    auto home = store::home_dir();
    if (!home) return std::unexpected(config_error(DaemonConfigError::Kind::Home, {}, home.error().text()));
    return daemon_config_path_in(*home);
}

// Opens, reads and parses the file, then checks who may read it if it holds a relay password. A
// missing file is not an error and gives the defaults, while each other failure comes back with
// its own kind, so the caller can tell "nothing configured" from "configured but unusable".
std::expected<DaemonConfig, DaemonConfigError> daemon_config_read_checked(const Path& path) {
    // Its mode may be changed below: a link or a second name would carry the
    // change to a file outside the home, and the read to a secret elsewhere.
    auto fd = sys::open_read_sole(path);
    if (!fd) {
        if (is_missing(fd.error())) return daemon_config_default();
        return std::unexpected(config_error(DaemonConfigError::Kind::Unreadable, path,
                                            store::IoError::system(fd.error()).text()));
    }
    // Reading and the later mode change use the same descriptor, so both concern the same file
    // even if the path is given a new one in between.
    auto text = sys::read_all(*fd);
    if (!text)
        return std::unexpected(config_error(DaemonConfigError::Kind::Unreadable, path,
                                            store::IoError::system(text.error()).text()));
    auto config = daemon_config_parse(*text);
    if (!config) return std::unexpected(config_error(DaemonConfigError::Kind::Invalid, path, config.error()));
    // The relay's account is a secret: a file that holds it is the owner's
    // alone (an editor or a copy may have left it as the umask makes files).
    if (config->relay_password && !config->relay_password->empty()) {
        // An empty password does not count as a secret and never gets here. If the file cannot be
        // made private, the configuration is withheld although it parsed correctly.
        auto made = sys::make_fd_private(*fd);
        if (!made)
            return std::unexpected(config_error(DaemonConfigError::Kind::Exposed, path,
                                                store::IoError::system(made.error()).text()));
        // made wraps an optional that holds the earlier mode when the file was changed. A mode of
        // 0644 is printed as "0644"; when nothing had to change, no line is emitted.
        if (*made)
            (void)proto::emit_line(fmt::format(
                "DAEMON_CONFIG_MADE_PRIVATE: {} holds the relay password and other users could read it "
                "(mode {:04o}); it is now 0600",
                path.string(), **made));
    }
    return std::move(*config);
}

// Always gives a usable record, but the caller cannot tell stored settings from defaults standing
// in for a broken file. Code that needs the difference calls daemon_config_read_checked.
DaemonConfig daemon_config_read(const Path& path) {
    auto config = daemon_config_read_checked(path);
    if (config) return std::move(*config);
    store::note_unusable_once(path, fmt::format("DAEMON_CONFIG_UNUSABLE: {} — the defaults stand in for it",
                                                config.error().text()));
    return daemon_config_default();
}

// If the home directory cannot be found, the defaults are returned without a note.
DaemonConfig daemon_config_load() {
    auto path = daemon_config_path();
    return path ? daemon_config_read(*path) : daemon_config_default();
}

// Stores the record as given, so a change someone else made since config was read is overwritten.
// To alter single settings, use daemon_config_edit.
std::expected<void, DaemonConfigError> daemon_config_save(const DaemonConfig& config, const Path& path) {
    return as_config_error(store::locked_save(path, config_format, config));
}

// The callback changes the record in place and has no way to report a failure. Callers that need a
// result, such as startup_endpoint_set, capture a variable and set it from inside.
std::expected<void, DaemonConfigError> daemon_config_edit(const Path& path,
                                                          const std::function<void(DaemonConfig&)>& change) {
    return as_config_error(store::locked_update(path, config_format, change));
}

// On success, true means an entry with this id was replaced and false that a new one was added.
std::expected<bool, DaemonConfigError> startup_endpoint_set(const StartupEndpoint& entry, const Path& path) {
    bool replaced = false;
    auto edited =
        daemon_config_edit(path, [&](DaemonConfig& c) { replaced = startup_endpoint_apply_set(c, entry); });
    // The flag is set inside the callback, so it means something only once the edit is known to
    // have succeeded; an error is returned first.
    if (!edited) return std::unexpected(edited.error());
    return replaced;
}

// An id that is not listed still goes through the locked edit and then gives false.
// startup_endpoint_forget looks first and leaves the file alone in that case.
std::expected<bool, DaemonConfigError> startup_endpoint_remove(std::string_view id, const Path& path) {
    bool removed = false;
    auto edited =
        daemon_config_edit(path, [&](DaemonConfig& c) { removed = startup_endpoint_apply_remove(c, id); });
    if (!edited) return std::unexpected(edited.error());
    return removed;
}

// A file that cannot be read or parsed answers false, just like an id that is not listed. Rename
// and forget rely on this check, so for such a file they return false rather than an error.
bool startup_endpoint_listed(std::string_view id, const Path& path) {
    auto config = daemon_config_read_checked(path);
    return config && std::ranges::any_of(config->startup_endpoints, [&](const StartupEndpoint& e) { return e.id == id; });
}

std::expected<bool, DaemonConfigError> startup_endpoint_rename(std::string_view old_id, std::string_view new_id,
                                                               const Path& path) {
    // Nothing to carry: the file is neither created nor rewritten.
    if (!startup_endpoint_listed(old_id, path)) return false;
    // The check above runs in a separate read, so the entry may be gone by the time of the edit.
    // The answer is therefore taken from the edit itself, which then leaves moved false.
    bool moved = false;
    auto edited = daemon_config_edit(
        path, [&](DaemonConfig& c) { moved = startup_endpoint_apply_rename(c, old_id, new_id); });
    if (!edited) return std::unexpected(edited.error());
    return moved;
}

// Works on the current home's daemon.json; a home that cannot be found is returned as an error,
// not as false.
std::expected<bool, DaemonConfigError> startup_endpoint_rename(std::string_view old_id, std::string_view new_id) {
    auto path = daemon_config_path();
    if (!path) return std::unexpected(path.error());
    return startup_endpoint_rename(old_id, new_id, *path);
}

// Meant for ids that may well have no startup entry: the file is edited only when the id is
// listed.
std::expected<bool, DaemonConfigError> startup_endpoint_forget(std::string_view id) {
    auto path = daemon_config_path();
    if (!path) return std::unexpected(path.error());
    if (!startup_endpoint_listed(id, *path)) return false;
    return startup_endpoint_remove(id, *path);
}

std::expected<bool, DaemonConfigError> startup_endpoint_set(const StartupEndpoint& entry) {
    auto path = daemon_config_path();
    if (!path) return std::unexpected(path.error());
    return startup_endpoint_set(entry, *path);
}

// Unlike startup_endpoint_forget, this goes to the edit without a look first, so an unusable file
// is reported as an error.
std::expected<bool, DaemonConfigError> startup_endpoint_remove(std::string_view id) {
    auto path = daemon_config_path();
    if (!path) return std::unexpected(path.error());
    return startup_endpoint_remove(id, *path);
}

}  // namespace vyn::daemon
