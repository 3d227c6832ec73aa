// The node key file identity/node.key: the node's Ed25519 secret as 64 lower-case
// hex characters, minted on first use and never rewritten afterwards. A file that
// cannot be understood is never replaced. Two processes minting at once end up
// with one key: the file is published only when none exists, and the loser uses
// the survivor's key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vyn/proto/identity.hpp"
#include "vyn/store/home.hpp"

namespace vyn::store {

struct NodeKeyError {
    enum class Kind { Corrupt, Io } kind = Kind::Io;
    std::string io_text;  // Io only: the text of the I/O error
    Path path;            // Io only: the key file that is there but cannot be read, when it is

    // "node.key exists but is corrupt; restore it (...)" or "node.key io: <error>"
    std::string text() const;
};
// The text, led by the key file's path when the file is there but cannot be read.
std::string node_key_error_display(const NodeKeyError& error);

std::expected<proto::NodeSigningKey, NodeKeyError> node_key_load_or_create_at(const Path& path);
std::expected<proto::NodeSigningKey, NodeKeyError> node_key_load_or_create();
// Never creates or reports anything: a missing, unreadable or corrupt file is nothing.
std::optional<proto::NodeSigningKey> node_key_read_at(const Path& path);
std::optional<proto::NodeSigningKey> node_key_load();

// The file text of a key: its private seed as 64 lower-case hex characters, no
// line break. Only the key file holds it; a view that names the node shows
// `proto::public_key_hex(key.public_key())`.
std::string node_key_seed_hex(const proto::NodeSigningKey& key);
// Exactly 64 ASCII hex characters (either case) to 32 bytes.
std::optional<proto::Key32> node_key_parse_hex(std::string_view text);

}  // namespace vyn::store
