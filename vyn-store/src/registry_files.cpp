/*
 * Derives the local node's id from its key file, locates the registry directory under the home's
 * identity directory, and walks the ".json" files there, handing each one's stem and text to a
 * visitor. A missing or unreadable key gives an empty id, and an unreadable registry file is
 * skipped. Of these calls only the lookup of the registry directory passes an error on.
 */
#include "vyn/store/registry_files.hpp"

#include "vyn/proto/identity.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const proto::Utf8Char c = proto::utf8_decode_at(text, i);
        if (!c.valid) return false;
        i += c.len;
    }
    return true;
}

}  // namespace

std::string local_node_id_or_empty_at(const std::filesystem::path& node_key_path) {
    // Looking first keeps this a pure read: no key is ever minted here.
    auto kind = sys::entry_kind(node_key_path, /*follow=*/true);
    if (!kind || *kind == sys::EntryKind::Missing) return {};
    auto key = store::node_key_read_at(node_key_path);
    if (!key) return {};
    return proto::public_key_hex(key->public_key());
}

std::string local_node_id_or_empty() {
    auto path = store::node_key_path();
    return path ? local_node_id_or_empty_at(*path) : std::string();
}

std::filesystem::path registry_dir_path_in(const std::filesystem::path& home) {
    return store::identity_dir_in(home) / "registry";
}

store::IoResult<std::filesystem::path> registry_dir_path() {
    auto home = store::home_dir();
    if (!home) return std::unexpected(home.error());
    return registry_dir_path_in(*home);
}

// Files come in whatever order the directory yields them. The stem drops just the last extension,
// so "a.b.json" is visited as "a.b", while "x.json.tmp" and the ".meta" files are passed over. An
// error while stepping ends the walk, with the files before it already visited.
void registry_files_each(const std::filesystem::path& dir,
                         const std::function<void(std::string subnet, std::string text)>& visit) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".json") continue;
        std::string subnet = path.stem().string();
        if (!is_utf8(subnet)) continue;
        auto text = store::read_document(path);
        if (!text) continue;
        visit(std::move(subnet), std::move(*text));
    }
}

}  // namespace vyn::store
