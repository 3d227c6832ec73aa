/*
 * Decides where the program's data lives and names the files and folders below that home.
 * Functions ending in _in build a path from a given home, and their counterparts without the
 * suffix first resolve the home through home_dir and pass on its error. Names that come from
 * outside are either rewritten into one path segment, for sessions and services, or refused, for
 * adapters. The adapter web root functions also go to the disk and compare the resolved folder
 * with the expected one, so that a link cannot lead elsewhere.
 */
#include "vyn/store/home.hpp"

#include <fmt/format.h>

#include <atomic>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

namespace fs = std::filesystem;

// A variable that is set, valid UTF-8 and not empty.
std::optional<std::string> usable_env(const char* name) {
    auto v = sys::env_var(name);
    if (!v || v->empty() || !proto::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// Resolves the home anew on each call, so a changed environment takes effect at once. The getter
// runs only if a home was found.
template <class F>
IoResult<Path> from_home(F&& getter) {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return getter(*home);
}

IoError redirected(const Path& path) {
    return IoError::with_text(std::errc::invalid_argument,
                              "adapter web root is redirected outside its core-owned path: " + path.string());
}

}  // namespace

IoResult<Path> home_dir() {
    // VYN_HOME is the home itself and gets no suffix, unlike the other two: XDG_DATA_HOME=/data
    // gives /data/vyn-core, and HOME=/home/u gives /home/u/.local/share/vyn-core. An empty or
    // non-UTF-8 value counts as unset, and the next variable is tried.
    if (auto v = usable_env("VYN_HOME")) return Path(*v);
    // The XDG rule: a relative XDG_DATA_HOME is invalid and is ignored.
    if (auto v = usable_env("XDG_DATA_HOME"); v && Path(*v).is_absolute()) return Path(*v) / "vyn-core";
    if (auto v = usable_env("HOME")) return Path(*v) / ".local" / "share" / "vyn-core";
    return std::unexpected(
        IoError::with_text(std::errc::no_such_file_or_directory, "XDG_DATA_HOME or HOME must be set"));
}

// Mode 0700 gives access to the owner alone.
IoResult<void> create_private_dirs(const Path& dir) {
    return lift(sys::create_dirs(dir, 0700));
}

// The result has three cases: an error, success with an empty value when nothing had to change,
// and success with the mode the folder had before.
void home_make_private_in(const Path& home) {
    static std::atomic<bool> said{false};
    auto changed = sys::make_dir_private(home);
    if (changed && !*changed) return;
    // The flag is shared by the whole process and by both messages, so at most one of them is
    // printed. The exchange lets one thread win; the permission change above is still tried on
    // each call.
    if (said.exchange(true)) return;
    if (changed)
        (void)proto::emit_line(
            fmt::format("HOME_MADE_PRIVATE: {} was open to other users (mode {:04o}); it is now 0700",
                        home.string(), **changed));
    else
        (void)proto::emit_line(fmt::format("HOME_PRIVATE_WARN: {} may be open to other users: {}",
                                           home.string(), changed.error().message()));
}

void home_make_private() {
    // Without a home there is nothing to protect, and the error is dropped.
    if (auto home = home_dir()) home_make_private_in(*home);
}

// This and the _in functions after it only join names. They create nothing and do not look at the
// disk, so the result may not exist.
Path identity_dir_in(const Path& home) {
    return home / "identity";
}
Path endpoint_root_dir_in(const Path& home) {
    return home / "qavery";
}
Path adapters_dir_in(const Path& home) {
    return home / "adapters";
}
Path tracked_dir_in(const Path& home) {
    return home / "tracked";
}
Path sessions_dir_in(const Path& home) {
    return home / "sessions";
}
Path engine_room_cwd_dir_in(const Path& home) {
    return home / "engineroom" / "cwd";
}
// The name goes through service_file_name, so a slash in it cannot add a path level.
Path service_dir_in(const Path& home, std::string_view service_name) {
    return home / "services" / service_file_name(service_name);
}
Path serve_snapshots_dir_in(const Path& home) {
    return home / "serve" / "snapshots";
}
Path serving_registry_path_in(const Path& home) {
    return home / "serve" / "registry";
}

// The file behind epoch_open; its lock file is created beside it in the same folder.
Path epoch_path_in(const Path& home) {
    return identity_dir_in(home) / "epoch";
}
Path node_key_path_in(const Path& home) {
    return identity_dir_in(home) / "node.key";
}
Path notifs_db_path_in(const Path& home) {
    return identity_dir_in(home) / "notifs.db";
}
Path roster_path_in(const Path& home) {
    return identity_dir_in(home) / "roster.json";
}
Path subnet_path_in(const Path& home) {
    return identity_dir_in(home) / "subnet.json";
}
Path rotation_pending_path_in(const Path& home) {
    return identity_dir_in(home) / "rotation-pending.json";
}
Path visibility_path_in(const Path& home) {
    return identity_dir_in(home) / "visibility.json";
}
Path psyche_ops_dir_in(const Path& home) {
    return identity_dir_in(home) / "psyche-ops";
}
// Nested in the identity folder, so moving that folder moves the files built on this one too.
Path trust_dir_in(const Path& home) {
    return identity_dir_in(home) / "trust";
}

Path access_path_in(const Path& home) {
    return trust_dir_in(home) / "access.json";
}
Path grants_path_in(const Path& home) {
    return trust_dir_in(home) / "grants.json";
}
Path engine_room_path_in(const Path& home) {
    return trust_dir_in(home) / "engine-room.json";
}
Path engine_room_gate_path_in(const Path& home) {
    return trust_dir_in(home) / "engine-room-gate.json";
}
Path enrollments_path_in(const Path& home) {
    return trust_dir_in(home) / "enrollments.json";
}
Path recent_outbound_path_in(const Path& home) {
    return trust_dir_in(home) / "recent-outbound.json";
}
Path knocks_path_in(const Path& home) {
    return trust_dir_in(home) / "knocks.json";
}
Path contacts_path_in(const Path& home) {
    return trust_dir_in(home) / "contacts.json";
}
Path trust_warnings_dir_in(const Path& home) {
    return trust_dir_in(home) / "trust-warnings";
}
Path seals_path_in(const Path& home) {
    return trust_dir_in(home) / "seals.json";
}
Path seal_ceremony_gate_path_in(const Path& home) {
    return trust_dir_in(home) / "seal-ceremony-gate.json";
}

Path registry_dir_in(const Path& home) {
    return identity_dir_in(home) / "registry";
}
Path machine_id_path_in(const Path& home) {
    return identity_dir_in(home) / "machine-id";
}
Path cli_ops_path_in(const Path& home) {
    return identity_dir_in(home) / "cli-ops.json";
}
Path peer_addrs_path_in(const Path& home) {
    return identity_dir_in(home) / "peer-addrs.json";
}
Path release_keys_path_in(const Path& home) {
    return identity_dir_in(home) / "release-keys.json";
}
Path inbound_path_in(const Path& home) {
    return identity_dir_in(home) / "inbound.json";
}
Path advertise_now_path_in(const Path& home) {
    return identity_dir_in(home) / "advertise-now";
}
Path lookup_spent_path_in(const Path& home) {
    return identity_dir_in(home) / "lookup-spent";
}
Path messages_index_path_in(const Path& home) {
    return home / "messages" / "index.db";
}
Path transfers_dir_in(const Path& home) {
    return home / "transfers";
}
// A separate file next to the one serving_registry_path_in names, not that file itself.
Path serving_registry_lock_path_in(const Path& home) {
    return home / "serve" / "registry.lock";
}
Path releases_dir_in(const Path& home) {
    return home / "releases";
}
Path docs_dir_in(const Path& home) {
    return home / "docs";
}
Path logs_dir_in(const Path& home) {
    return home / "logs";
}
Path index_dir_in(const Path& home) {
    return home / "index";
}

// The id is flattened by session_dir_name first, so the result lies one level below the sessions
// folder whatever the id holds.
Path session_dir_in(const Path& home, std::string_view session_id) {
    return sessions_dir_in(home) / session_dir_name(session_id);
}
Path session_empowerments_path_in(const Path& home, std::string_view session_id) {
    return session_dir_in(home, session_id) / "empowerments.json";
}

// From here on the functions take the home from the environment. Each fails only when home_dir
// does; a returned path says nothing about whether the file exists.
IoResult<Path> identity_dir() {
    return from_home(identity_dir_in);
}
IoResult<Path> endpoint_root_dir() {
    return from_home(endpoint_root_dir_in);
}
IoResult<Path> adapters_dir() {
    return from_home(adapters_dir_in);
}
IoResult<Path> tracked_dir() {
    return from_home(tracked_dir_in);
}
IoResult<Path> sessions_dir() {
    return from_home(sessions_dir_in);
}
IoResult<Path> engine_room_cwd_dir() {
    return from_home(engine_room_cwd_dir_in);
}
IoResult<Path> service_dir(std::string_view service_name) {
    // Capturing by reference is fine because from_home calls the getter before it returns.
    return from_home([&](const Path& h) { return service_dir_in(h, service_name); });
}
IoResult<Path> serve_snapshots_dir() {
    return from_home(serve_snapshots_dir_in);
}
IoResult<Path> serving_registry_path() {
    return from_home(serving_registry_path_in);
}
IoResult<Path> epoch_path() {
    return from_home(epoch_path_in);
}
IoResult<Path> node_key_path() {
    return from_home(node_key_path_in);
}
IoResult<Path> notifs_db_path() {
    return from_home(notifs_db_path_in);
}
IoResult<Path> roster_path() {
    return from_home(roster_path_in);
}
IoResult<Path> subnet_path() {
    return from_home(subnet_path_in);
}
IoResult<Path> rotation_pending_path() {
    return from_home(rotation_pending_path_in);
}
IoResult<Path> visibility_path() {
    return from_home(visibility_path_in);
}
IoResult<Path> psyche_ops_dir() {
    return from_home(psyche_ops_dir_in);
}
IoResult<Path> trust_dir() {
    return from_home(trust_dir_in);
}
IoResult<Path> access_path() {
    return from_home(access_path_in);
}
IoResult<Path> grants_path() {
    return from_home(grants_path_in);
}
IoResult<Path> engine_room_path() {
    return from_home(engine_room_path_in);
}
IoResult<Path> engine_room_gate_path() {
    return from_home(engine_room_gate_path_in);
}
IoResult<Path> enrollments_path() {
    return from_home(enrollments_path_in);
}
IoResult<Path> recent_outbound_path() {
    return from_home(recent_outbound_path_in);
}
IoResult<Path> knocks_path() {
    return from_home(knocks_path_in);
}
IoResult<Path> contacts_path() {
    return from_home(contacts_path_in);
}
IoResult<Path> trust_warnings_dir() {
    return from_home(trust_warnings_dir_in);
}
IoResult<Path> seals_path() {
    return from_home(seals_path_in);
}
IoResult<Path> seal_ceremony_gate_path() {
    return from_home(seal_ceremony_gate_path_in);
}
IoResult<Path> registry_dir() {
    return from_home(registry_dir_in);
}
IoResult<Path> machine_id_path() {
    return from_home(machine_id_path_in);
}
IoResult<Path> cli_ops_path() {
    return from_home(cli_ops_path_in);
}
IoResult<Path> peer_addrs_path() {
    return from_home(peer_addrs_path_in);
}
IoResult<Path> release_keys_path() {
    return from_home(release_keys_path_in);
}
IoResult<Path> inbound_path() {
    return from_home(inbound_path_in);
}
IoResult<Path> advertise_now_path() {
    return from_home(advertise_now_path_in);
}
IoResult<Path> messages_index_path() {
    return from_home(messages_index_path_in);
}
IoResult<Path> transfers_dir() {
    return from_home(transfers_dir_in);
}
IoResult<Path> serving_registry_lock_path() {
    return from_home(serving_registry_lock_path_in);
}
IoResult<Path> releases_dir() {
    return from_home(releases_dir_in);
}
IoResult<Path> docs_dir() {
    return from_home(docs_dir_in);
}
IoResult<Path> logs_dir() {
    return from_home(logs_dir_in);
}
IoResult<Path> index_dir() {
    return from_home(index_dir_in);
}
IoResult<Path> session_dir(std::string_view session_id) {
    // The id is needed beside the home, so a lambda carries it into the one-argument getter.
    return from_home([&](const Path& h) { return session_dir_in(h, session_id); });
}
IoResult<Path> session_empowerments_path(std::string_view session_id) {
    return from_home([&](const Path& h) { return session_empowerments_path_in(h, session_id); });
}

// Turns any id into one folder name: "a/b:c" becomes "a_b_c", ".." becomes "_.." and an empty id
// becomes "_".
std::string session_dir_name(std::string_view session_id) {
    // The session id comes from outside; these three would name `sessions` itself or
    // the home, so they are moved aside to stay one segment below `sessions`. None of
    // them holds a character the loop below replaces, so the id itself tells.
    bool aside = session_id.empty() || session_id == "." || session_id == "..";
    std::string out;
    // One extra byte for the leading underscore.
    out.reserve(session_id.size() + 1);
    if (aside) out.push_back('_');
    for (char c : session_id) {
        // Backslash and colon are separators on Windows, and a NUL byte would end the path early
        // in a system call.
        out.push_back(c == '/' || c == '\\' || c == ':' || c == '\0' ? '_' : c);
    }
    return out;
}

// Windows reserves these names in any letter case. "com1" matches, while "COM0" and "COM10" do
// not.
bool is_reserved_device_name(std::string_view name) {
    std::string up(name);
    for (char& c : up) {
        // Converted by hand, so the result does not depend on the locale.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
    return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

// Percent-encodes each byte outside letters, digits, '-' and '_': "my svc" becomes "my%20svc" and
// ".." becomes "%2E%2E". Since '%' itself becomes "%25", two different names cannot end up as the
// same file name.
std::string service_file_name(std::string_view service_name) {
    std::string out;
    out.reserve(service_name.size());
    for (char ch : service_name) {
        // A plain char may be signed, and bytes above 0x7F would then be formatted as negative
        // numbers.
        auto b = static_cast<unsigned char>(ch);
        bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                    b == '_';
        if (keep) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", b);
        }
    }
    // Testing the encoded form is enough: a name with an encoded byte contains '%' and matches no
    // device name. "CON" becomes "%43ON".
    if (is_reserved_device_name(out)) {
        // Device names are ASCII letters and digits only, so the first character is one byte.
        out = fmt::format("%{:02X}", static_cast<unsigned char>(out[0])) + out.substr(1);
    }
    return out;
}

// Refuses a bad name instead of rewriting it, so an accepted adapter name is also its folder name,
// unchanged.
IoResult<void> check_adapter_name(std::string_view name) {
    auto refuse = [] {
        return std::unexpected(IoError::with_text(std::errc::invalid_argument,
                                                  "adapter name must be a single safe path segment"));
    };
    if (name.empty() || name == "." || name == "..") return refuse();
    for (std::size_t pos = 0; pos < name.size();) {
        auto d = proto::utf8_decode_at(name, pos);
        // Checked before c is used, since an invalid sequence has no character to classify.
        if (!d.valid) return refuse();
        char32_t c = d.ch;
        // The two ranges are the C0 controls, and DEL together with the C1 controls.
        bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (control || proto::is_unicode_white_space(c) || c == '/' || c == ':' || c == '\\') return refuse();
        pos += d.len;
    }
    return {};
}

// Builds the path from names alone; whether it exists or leads through a link is left to
// check_web_root_contained.
IoResult<Path> adapter_web_dir_in(const Path& base, std::string_view name) {
    if (auto ok = check_adapter_name(name); !ok) return std::unexpected(ok.error());
    return base / "adapters" / Path(std::string(name)) / "web";
}

// Succeeds only if path, with all links resolved, is a directory equal to expected. The caller
// must pass expected with its own links already resolved, or a link higher up would make the two
// differ. If "web" links to /srv/x, the canonical path is /srv/x and the call fails.
IoResult<Path> check_web_root_contained(const Path& path, const Path& expected) {
    std::error_code ec;
    // Fails if the path does not exist, so a missing folder gives a system error and not the
    // redirected one.
    Path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(IoError::system(ec));
    auto status = fs::status(canonical, ec);
    if (ec) return std::unexpected(IoError::system(ec));
    // path == path compares component by component, exactly.
    if (!fs::is_directory(status) || canonical != expected) return std::unexpected(redirected(path));
    return canonical;
}

// Creates the web folder where needed and checks each level on the way, unlike
// resolve_adapter_web_root, which creates nothing.
IoResult<Path> adapter_web_root(const Path& adapters_dir, std::string_view name) {
    if (auto ok = check_adapter_name(name); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    Path absolute = fs::absolute(adapters_dir, ec);
    if (ec) return std::unexpected(IoError::system(ec));
    // "a/b/" has an empty last name; the directory meant is "a/b".
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    Path parent = absolute.parent_path();
    // The root folder has no name of its own to create below a parent, so it is refused.
    if (!absolute.has_relative_path() || parent.empty()) {
        return std::unexpected(
            IoError::with_text(std::errc::invalid_argument, "adapters directory needs a parent"));
    }
    if (auto made = create_private_dirs(parent); !made) return std::unexpected(made.error());
    // Must come after the folder is made, because canonical needs an existing path. Links in the
    // parent or above are resolved here and so accepted; the check covers the three segments below
    // it.
    Path expected = fs::canonical(parent, ec);
    if (ec) return std::unexpected(IoError::system(ec));
    Path current = parent;
    // current follows the path as given and expected the resolved one, in step. For /h/adapters
    // and "foo" they pass /h/adapters, /h/adapters/foo and /h/adapters/foo/web. Each level is
    // checked before the next is created, so no folder is made behind a link found on the way.
    for (const Path& segment : {absolute.filename(), Path(std::string(name)), Path("web")}) {
        current /= segment;
        expected /= segment;
        // An entry that already exists is not an error here; the check that follows decides
        // whether it is the right kind of folder.
        if (auto made = sys::create_dir(current, 0700); !made && made.error().value() != EEXIST) {
            return std::unexpected(IoError::system(made.error()));
        }
        if (auto contained = check_web_root_contained(current, expected); !contained) {
            return std::unexpected(contained.error());
        }
    }
    // This is the absolute path as given, not the canonical one that resolve_adapter_web_root
    // returns.
    return current;
}

IoResult<Path> resolve_adapter_web_root(const Path& home, std::string_view name) {
    auto path = adapter_web_dir_in(home, name);
    if (!path) return path;
    std::error_code ec;
    // Only the home may be reached through links: expected is built from its resolved form, so a
    // link at "adapters", the name or "web" makes the comparison fail.
    Path canonical_home = fs::canonical(home, ec);
    if (ec) return std::unexpected(IoError::system(ec));
    auto expected = adapter_web_dir_in(canonical_home, name);
    // expected needs no test of its own, because a bad name is its only way to fail and the same
    // name passed above.
    return check_web_root_contained(*path, *expected);
}

}  // namespace vyn::store
