#include "vyn/daemon/lifecycle/shell_links.hpp"

#include <algorithm>
#include <span>
#include <system_error>

#include "vyn/net/pairing/crypto.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/sys/file.hpp"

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
        auto token = sys::read_file_bounded(entry.path() / "link.token", link_token_file_bytes);
        if (!token) continue;
        std::string text = std::move(*token);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        out.push_back(ShellLink{entry.path().filename().string(), std::move(text), entry.path()});
    }
    std::sort(out.begin(), out.end(),
              [](const ShellLink& a, const ShellLink& b) { return a.shell < b.shell; });
    return out;
}

std::string shell_link_line(std::string_view token, std::string_view record) {
    const auto key = proto::sha256(token);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
    const auto tag = net::hmac_sha256(key, std::span<const std::uint8_t>(bytes, record.size()));
    std::string line = proto::hex_encode(tag);
    line += ' ';
    line += record;
    return line;
}

}  // namespace vyn::daemon::lifecycle
