// The adapter documentation directory's check and resolution.
#include "vyn/store/serving/docs_dir.hpp"

#include <fmt/format.h>

#include "vyn/proto/utf8.hpp"
#include "vyn/store/serving/registry.hpp"

namespace vyn::store {

namespace fs = std::filesystem;

namespace {

IoError outside(std::string_view adapter, std::string_view detail) {
    return IoError::with_text(serving_errc::invalid_input,
                              fmt::format("MANIFEST_DOCS_DIR_OUTSIDE:{}: {}", adapter, detail));
}

bool is_drive_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Judges the text alone, without touching the file system. Both slash kinds and drive prefixes
// count on every platform, so a manifest gets the same answer everywhere.
IoResult<void> check_docs_dir(std::string_view adapter, std::string_view docs_dir) {
    if (proto::trim_unicode_white_space(docs_dir).empty())
        return std::unexpected(outside(adapter, "adapter.docs_dir must name a directory"));
    // "C:docs" is refused as well, though no slash follows the colon.
    const bool drive = docs_dir.size() >= 2 && is_drive_letter(docs_dir[0]) && docs_dir[1] == ':';
    if (drive || docs_dir.starts_with('/') || docs_dir.starts_with('\\'))
        return std::unexpected(
            outside(adapter, "adapter.docs_dir is adapter-relative and must not be absolute"));
    std::size_t pos = 0;
    // Looks at whole components: "a/../b" is refused at its second one, while "a..b" passes. Empty
    // components, as in "a//b", are allowed.
    while (pos <= docs_dir.size()) {
        auto end = docs_dir.find_first_of("/\\", pos);
        if (end == std::string_view::npos) end = docs_dir.size();
        if (docs_dir.substr(pos, end - pos) == "..")
            return std::unexpected(outside(adapter,
                                           "adapter.docs_dir must not contain a parent-directory component "
                                           "(it leaves the adapter directory)"));
        pos = end + 1;
    }
    return {};
}

IoResult<Path> resolve_docs_dir(const Path& adapter_dir, std::string_view adapter,
                                std::string_view docs_dir) {
    // Must precede the join below, where an absolute docs_dir would replace the root.
    if (auto ok = check_docs_dir(adapter, docs_dir); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    const Path root = fs::canonical(adapter_dir, ec);
    if (ec) return std::unexpected(IoError::system(ec));
    // canonical follows symbolic links, so a link leading out of the adapter directory shows its
    // real target. It needs an existing path; a missing one is a system error.
    const Path resolved = fs::canonical(root / Path(std::string(docs_dir)), ec);
    if (ec) return std::unexpected(IoError::system(ec));

    // Canonical paths have no "." or ".." left; compare them component by component.
    auto root_parts = served_path_components(root.native());
    auto parts = served_path_components(resolved.native());
    // The strict size test refuses the adapter directory itself and keeps std::equal within parts.
    // By components, /srv/ad2/x is not inside /srv/ad, though the text begins alike.
    bool inside =
        parts.size() > root_parts.size() && std::equal(root_parts.begin(), root_parts.end(), parts.begin());
    if (inside) {
        auto status = fs::status(resolved, ec);
        if (ec) return std::unexpected(IoError::system(ec));
        if (fs::is_directory(status)) return resolved;
    }
    return std::unexpected(outside(
        adapter, fmt::format("{} is not a directory inside the adapter directory", resolved.string())));
}

}  // namespace vyn::store
