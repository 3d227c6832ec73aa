#include "vyn/daemon/lifecycle/shell_links.hpp"

#include <algorithm>
#include <system_error>

#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/store/endpoint_dir.hpp"

namespace vyn::daemon::lifecycle {

std::vector<ShellLink> shell_links_list(const std::filesystem::path& endpoint_root, std::string_view owner) {
    std::vector<ShellLink> out;
    auto shells = store::shells_dir_in(endpoint_root, owner);
    if (!shells) return out;
    std::error_code ec;
    std::filesystem::directory_iterator it(*shells, ec);
    if (ec) return out;
    for (const auto& entry : it) {
        std::error_code kind_ec;
        if (!entry.is_directory(kind_ec) || entry.is_symlink(kind_ec)) continue;
        auto token = hubs::shell_link_token_read(entry.path());
        if (!token) continue;
        out.push_back(ShellLink{entry.path().filename().string(), std::move(*token), entry.path()});
    }
    std::sort(out.begin(), out.end(),
              [](const ShellLink& a, const ShellLink& b) { return a.shell < b.shell; });
    return out;
}

std::string shell_link_line(std::string_view token, std::string_view record) {
    return hubs::link_stamp(hubs::link_key_derive(token), record);
}

}  // namespace vyn::daemon::lifecycle
