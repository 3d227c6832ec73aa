// This machine's identity: a stable, opaque 64-hex-character text, the same for
// every home on one installation, carried by records that describe this node
// (roster entries, registry rows). The installation's machine id never leaves
// the machine as it is, only a prefixed SHA-256 of it; where there is none, a
// random identity is made once and kept in the home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::store {

// The identity, or nothing when there is no machine id and no fallback can be
// read or stored. Nothing is cached: every call reads the sources again.
std::optional<std::string> machine_identity();
// The same with the machine id already read (`guid`) and the identity directory given.
std::optional<std::string> machine_identity_in(const std::optional<std::string>& guid,
                                               const std::filesystem::path& identity_dir);

// The installation's machine id, trimmed; nothing when it cannot be read or is blank.
std::optional<std::string> read_machine_guid();

// Lower-case hex SHA-256 of "vyn-machine-id:" followed by the trimmed id.
std::string hash_machine_guid(std::string_view guid);

// The fallback identity kept in `<identity dir>/machine-id`: read when the file
// holds more than blank space, else made and stored. A file that does not
// exist yet is only ever created, never replaced, so that processes starting
// at the same moment all end up with the one identity that was stored first.
std::optional<std::string> machine_id_file();
std::optional<std::string> machine_id_file_in(const std::filesystem::path& identity_dir);

}  // namespace vyn::store
