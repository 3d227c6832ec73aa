// The home directory and the fixed names below it. Every process role keeps its
// state under one home; these getters only compute paths (adapter_web_root is
// the one that creates and checks directories). Each getter comes in two forms:
// `x()` resolves the home from the environment, `x_in(home)` takes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vyn/store/io_error.hpp"

namespace vyn::store {

using Path = std::filesystem::path;

// The home: VYN_HOME when set, valid UTF-8 and not empty; else $XDG_DATA_HOME/vyn-core
// (an absolute XDG_DATA_HOME only); else $HOME/.local/share/vyn-core. Read anew on
// every call. Fails with "XDG_DATA_HOME or HOME must be set".
IoResult<Path> home_dir();

// Creates a directory of the home tree and its missing ancestors, private to the
// user (0700). The home itself and `identity` are always created through this.
IoResult<void> create_private_dirs(const Path& dir);

// An existing home that group or other users can reach into (made by an older
// version, or by hand under a loose umask) is made 0700, and the first such change
// (or failure to change) in a process says so in one line on standard error:
// "HOME_MADE_PRIVATE: <home> was open to other users (mode 0755); it is now 0700".
// A missing home is left to be created 0700 by whoever needs it. Every command of
// the executable runs this once before its work.
void home_make_private();
void home_make_private_in(const Path& home);

// Directly under the home.
Path identity_dir_in(const Path& home);
Path endpoint_root_dir_in(const Path& home);
Path adapters_dir_in(const Path& home);
Path tracked_dir_in(const Path& home);
Path sessions_dir_in(const Path& home);
Path engine_room_cwd_dir_in(const Path& home);
Path service_dir_in(const Path& home, std::string_view service_name);
Path serve_snapshots_dir_in(const Path& home);
Path serving_registry_path_in(const Path& home);

// Under identity.
Path epoch_path_in(const Path& home);
Path node_key_path_in(const Path& home);
Path notifs_db_path_in(const Path& home);
Path roster_path_in(const Path& home);
Path subnet_path_in(const Path& home);
Path rotation_pending_path_in(const Path& home);
Path visibility_path_in(const Path& home);
Path psyche_ops_dir_in(const Path& home);
Path trust_dir_in(const Path& home);

// Under identity/trust.
Path access_path_in(const Path& home);
Path grants_path_in(const Path& home);
Path engine_room_path_in(const Path& home);
Path engine_room_gate_path_in(const Path& home);
Path enrollments_path_in(const Path& home);
Path recent_outbound_path_in(const Path& home);
Path knocks_path_in(const Path& home);
Path contacts_path_in(const Path& home);
Path trust_warnings_dir_in(const Path& home);
Path seals_path_in(const Path& home);
Path seal_ceremony_gate_path_in(const Path& home);

// Named by the subsystems that own the files, collected here so there is one place for the layout.
Path registry_dir_in(const Path& home);         // identity/registry: one <subnet>.json per subnet
Path machine_id_path_in(const Path& home);      // identity/machine-id
Path cli_ops_path_in(const Path& home);         // identity/cli-ops.json: the command line's operation counter
Path peer_addrs_path_in(const Path& home);      // identity/peer-addrs.json
Path release_keys_path_in(const Path& home);    // identity/release-keys.json
Path inbound_path_in(const Path& home);         // identity/inbound.json
Path advertise_now_path_in(const Path& home);   // identity/advertise-now
Path lookup_spent_path_in(const Path& home);    // identity/lookup-spent: the lookup's recent sends
Path messages_index_path_in(const Path& home);  // messages/index.db
Path transfers_dir_in(const Path& home);        // transfers
Path serving_registry_lock_path_in(const Path& home);  // serve/registry.lock
Path releases_dir_in(const Path& home);                // releases
Path docs_dir_in(const Path& home);                    // docs
Path logs_dir_in(const Path& home);                    // logs
Path index_dir_in(const Path& home);                   // index: the project index and its invalidations

// Per harness session, under sessions.
Path session_dir_in(const Path& home, std::string_view session_id);
Path session_empowerments_path_in(const Path& home, std::string_view session_id);

IoResult<Path> identity_dir();
IoResult<Path> endpoint_root_dir();
IoResult<Path> adapters_dir();
IoResult<Path> tracked_dir();
IoResult<Path> sessions_dir();
IoResult<Path> engine_room_cwd_dir();
IoResult<Path> service_dir(std::string_view service_name);
IoResult<Path> serve_snapshots_dir();
IoResult<Path> serving_registry_path();
IoResult<Path> epoch_path();
IoResult<Path> node_key_path();
IoResult<Path> notifs_db_path();
IoResult<Path> roster_path();
IoResult<Path> subnet_path();
IoResult<Path> rotation_pending_path();
IoResult<Path> visibility_path();
IoResult<Path> psyche_ops_dir();
IoResult<Path> trust_dir();
IoResult<Path> access_path();
IoResult<Path> grants_path();
IoResult<Path> engine_room_path();
IoResult<Path> engine_room_gate_path();
IoResult<Path> enrollments_path();
IoResult<Path> recent_outbound_path();
IoResult<Path> knocks_path();
IoResult<Path> contacts_path();
IoResult<Path> trust_warnings_dir();
IoResult<Path> seals_path();
IoResult<Path> seal_ceremony_gate_path();
IoResult<Path> registry_dir();
IoResult<Path> machine_id_path();
IoResult<Path> cli_ops_path();
IoResult<Path> peer_addrs_path();
IoResult<Path> release_keys_path();
IoResult<Path> inbound_path();
IoResult<Path> advertise_now_path();
IoResult<Path> messages_index_path();
IoResult<Path> transfers_dir();
IoResult<Path> serving_registry_lock_path();
IoResult<Path> releases_dir();
IoResult<Path> docs_dir();
IoResult<Path> logs_dir();
IoResult<Path> index_dir();
IoResult<Path> session_dir(std::string_view session_id);
IoResult<Path> session_empowerments_path(std::string_view session_id);

// One path segment below `sessions` for a harness session id: "/", "\", ":" and NUL
// each become "_"; "", "." and ".." (which would name `sessions` or the home) get a
// leading "_". Never fails.
std::string session_dir_name(std::string_view session_id);

// One safe file-name segment for a service name: ASCII letters, digits, "-" and "_"
// stay, every other byte becomes "%XX"; a device name gets its first letter encoded.
std::string service_file_name(std::string_view service_name);
// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (ASCII case-insensitive).
bool is_reserved_device_name(std::string_view name);

// The adapter name rule: one safe path segment. Fails with invalid_argument and
// "adapter name must be a single safe path segment".
IoResult<void> check_adapter_name(std::string_view name);
// base/adapters/<name>/web; creates nothing.
IoResult<Path> adapter_web_dir_in(const Path& base, std::string_view name);
// Creates <adapters_dir>/<name>/web one level at a time, proving at each level that no
// link leads elsewhere; returns its absolute (not canonical) path.
IoResult<Path> adapter_web_root(const Path& adapters_dir, std::string_view name);
// The canonical path of an existing web root below `home`; creates nothing.
IoResult<Path> resolve_adapter_web_root(const Path& home, std::string_view name);
// The canonical form of `path` when it is a directory equal to `expected`.
IoResult<Path> check_web_root_contained(const Path& path, const Path& expected);

}  // namespace vyn::store
