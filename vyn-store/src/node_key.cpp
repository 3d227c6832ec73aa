/*
 * Loads the node's signing key from a hex text file and mints one when the file does not exist.
 * The load-or-create path reads first, generates only on a missing file, and publishes with a
 * write that fails if the file has appeared meanwhile, so processes that race settle on one key.
 * The plain load path never creates anything. Text read from or written to the file is held in
 * Wiped.
 */
#include "vyn/store/node_key.hpp"

#include <fmt/format.h>

#include <sodium.h>

#include <cerrno>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// Wipes the secret's text from memory when it goes out of scope.
struct Wiped {
    explicit Wiped(std::string t) : text(std::move(t)) {}
    Wiped(Wiped&&) = default;
    // Assignment would replace the held text without running the destructor that wipes it.
    Wiped& operator=(Wiped&&) = delete;
    std::string text;
    ~Wiped() { sodium_memzero(text.data(), text.size()); }
};

NodeKeyError io_error(std::string text) {
    return NodeKeyError{NodeKeyError::Kind::Io, std::move(text), {}};
}
NodeKeyError corrupt() {
    return NodeKeyError{NodeKeyError::Kind::Corrupt, {}, {}};
}

std::optional<proto::NodeSigningKey> key_from_text(std::string_view content) {
    auto bytes = node_key_parse_hex(proto::trim_unicode_white_space(content));
    if (!bytes) return std::nullopt;
    proto::NodeSigningKey key(*bytes);
    // The key has been built from these bytes by now, so this local copy can be cleared.
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

enum class ReadFailure { Missing, Other };

// Reads the file as UTF-8 text.
std::expected<Wiped, std::pair<ReadFailure, std::string>> read_key_text(const Path& path) {
    auto content = sys::read_file(path);
    if (!content) {
        // Only a missing file lets the caller mint a key; a permission error, for instance, must
        // surface, since a key may well be there.
        auto failure = content.error().value() == ENOENT ? ReadFailure::Missing : ReadFailure::Other;
        return std::unexpected(std::pair{failure, IoError::system(content.error()).text()});
    }
    Wiped text(std::move(*content));
    if (!proto::is_valid_utf8(text.text)) {
        return std::unexpected(
            std::pair{ReadFailure::Other, std::string("stream did not contain valid UTF-8")});
    }
    return text;
}

}  // namespace

std::string NodeKeyError::text() const {
    if (kind == Kind::Corrupt) {
        return "node.key exists but is corrupt; restore it (or delete it to deliberately mint a NEW node "
               "identity — "
               "old trust/registry rows will not recognize this node)";
    }
    return "node.key io: " + io_text;
}

std::string node_key_error_display(const NodeKeyError& error) {
    if (error.kind == NodeKeyError::Kind::Io && !error.path.empty())
        return fmt::format("{}: {}", error.path.string(), error.text());
    return error.text();
}

std::string node_key_seed_hex(const proto::NodeSigningKey& key) {
    return proto::hex_encode(key.seed());
}

// Takes exactly 64 hex digits, the 32 bytes of a seed, and does no trimming itself; key_from_text
// strips surrounding white space first.
std::optional<proto::Key32> node_key_parse_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    proto::Key32 out{};
    if (!proto::hex_decode_into(text, out)) return std::nullopt;
    return out;
}

std::expected<proto::NodeSigningKey, NodeKeyError> node_key_load_or_create_at(const Path& path) {
    auto existing = read_key_text(path);
    if (existing) {
        if (auto key = key_from_text(existing->text)) return *key;
        // A file that does not parse is reported and left in place, because minting over it would
        // change the node's identity.
        return std::unexpected(corrupt());
    }
    if (existing.error().first != ReadFailure::Missing) {
        auto error = io_error(existing.error().second);
        error.path = path;
        return std::unexpected(std::move(error));
    }

    proto::NodeSigningKey fresh = proto::signing_key_generate();
    if (path.has_parent_path()) {
        if (auto made = create_private_dirs(path.parent_path()); !made) {
            return std::unexpected(io_error(made.error().text()));
        }
    }
    Wiped hex(node_key_seed_hex(fresh));
    // The key is returned only after this write succeeds, so a caller never gets a fresh identity
    // that was not stored.
    auto published = write_new_durable(path, hex.text);
    if (published) return fresh;
    if (!published.error().is(std::errc::file_exists))
        return std::unexpected(io_error(published.error().text()));
    // Another process minted first: its key is the node's key.
    auto survivor = read_key_text(path);
    if (!survivor) return std::unexpected(io_error(survivor.error().second));
    if (auto key = key_from_text(survivor->text)) return *key;
    return std::unexpected(corrupt());
}

std::expected<proto::NodeSigningKey, NodeKeyError> node_key_load_or_create() {
    auto path = node_key_path();
    if (!path) return std::unexpected(io_error(path.error().text()));
    return node_key_load_or_create_at(*path);
}

// Missing, unreadable and corrupt files all give none here; use node_key_load_or_create_at when
// the difference matters.
std::optional<proto::NodeSigningKey> node_key_read_at(const Path& path) {
    auto content = read_key_text(path);
    if (!content) return std::nullopt;
    return key_from_text(content->text);
}

std::optional<proto::NodeSigningKey> node_key_load() {
    auto path = node_key_path();
    if (!path) return std::nullopt;
    return node_key_read_at(*path);
}

}  // namespace vyn::store
