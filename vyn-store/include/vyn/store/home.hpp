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
