/*
 * Makes a path absolute and resolves its dot parts by text alone, following no symbolic links, so
 * /a/link/.. becomes /a wherever link points.
 */
#include "vyn/proto/lexical_path.hpp"

#include "vyn/sys/file.hpp"

namespace vyn::proto {

std::expected<std::filesystem::path, std::string> lexical_absolute(const std::filesystem::path& path,
                                                                   const std::filesystem::path& base) {
    if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
    const auto absolute = path.is_absolute() ? path : base / path;
    std::filesystem::path out;
    for (const auto& part : absolute) {
        const auto& text = part.native();
        // A trailing slash yields an empty last part, so /a/b/ becomes /a/b.
        if (text.empty() || text == ".") continue;
        if (text == "..") {
            // At the root, further `..` parts are dropped: /a/../../b becomes /b.
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        out /= part;
    }
    return out;
}

std::expected<std::filesystem::path, std::string> lexical_absolute(const std::filesystem::path& path) {
    if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
    // Skips the current directory lookup, which can fail and is not needed here.
    if (path.is_absolute()) return lexical_absolute(path, path.root_path());
    auto base = sys::current_dir();
    if (!base) return std::unexpected(base.error().message());
    return lexical_absolute(path, *base);
}

}  // namespace vyn::proto
