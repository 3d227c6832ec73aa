#include "vyn/store/machine_identity.hpp"

#include "vyn/proto/identity.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/machine_id.hpp"

namespace vyn::store {

namespace {

using Path = std::filesystem::path;

std::string_view trim(std::string_view s) {
    return proto::trim_unicode_white_space(s);
}

// The random form: the public half of a key pair made for nothing else.
std::string fresh_identity() {
    return proto::public_key_hex(proto::signing_key_generate().public_key());
}

std::optional<std::string> read_identity_file(const Path& file) {
    auto text = store::read_document(file);
    if (!text) return std::nullopt;
    std::string_view kept = trim(*text);
    if (kept.empty()) return std::nullopt;
    return std::string(kept);
}

}  // namespace

std::string hash_machine_guid(std::string_view guid) {
    const std::string input = "vyn-machine-id:" + std::string(trim(guid));
    return proto::sha256_hex(input);
}

std::optional<std::string> read_machine_guid() {
    auto raw = sys::read_machine_id();
    if (!raw) return std::nullopt;
    std::string_view kept = trim(*raw);
    if (kept.empty()) return std::nullopt;
    return std::string(kept);
}

std::optional<std::string> machine_id_file_in(const Path& identity_dir) {
    const Path file = identity_dir / "machine-id";
    if (auto existing = read_identity_file(file)) return existing;
    const std::string made = fresh_identity();
    (void)store::create_private_dirs(identity_dir);
    // Two rounds: when another process stores its identity between our read and
    // our write, the second round reads that one.
    for (int round = 0; round < 2; ++round) {
        // The kind before the read: a file another caller renames in after our
        // read must not look like a blank one to replace.
        const auto kind = sys::entry_kind(file, /*follow=*/false);
        if (auto existing = read_identity_file(file)) return existing;
        if (kind && *kind == sys::EntryKind::Missing) {
            auto created = store::write_new_durable(file, made);
            if (created) return made;
            if (created.error().is(std::errc::file_exists)) continue;
            return std::nullopt;
        }
        // A file of blank space (or one that cannot be read) is replaced.
        if (!store::write_atomic_durable(file, made)) return std::nullopt;
        return made;
    }
    return read_identity_file(file);
}

std::optional<std::string> machine_id_file() {
    auto dir = store::identity_dir();
    if (!dir) return std::nullopt;
    return machine_id_file_in(*dir);
}

std::optional<std::string> machine_identity_in(const std::optional<std::string>& guid,
                                               const Path& identity_dir) {
    if (guid && !trim(*guid).empty()) return hash_machine_guid(*guid);
    return machine_id_file_in(identity_dir);
}

std::optional<std::string> machine_identity() {
    if (auto guid = read_machine_guid()) return hash_machine_guid(*guid);
    return machine_id_file();
}

}  // namespace vyn::store
