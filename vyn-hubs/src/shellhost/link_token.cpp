#include "vyn/hubs/shellhost/link_token.hpp"

#include <span>

#include "vyn/net/pairing/crypto.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::hubs {

namespace {

constexpr std::size_t token_bytes = 16;

bool is_blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A presented token: even length, hex digits only.
bool token_is_hex(std::string_view token) {
    return !token.empty() && token.size() <= link_token_file_max_bytes && proto::hex_decode(token).has_value();
}

}  // namespace

std::string link_token_mint() {
    std::array<std::uint8_t, token_bytes> bytes{};
    net::system_random(bytes);
    return proto::hex_encode(bytes);
}

LinkKey link_key_derive(std::string_view token) {
    return proto::sha256(token);
}

std::string hmac_sha256_hex(const LinkKey& key, std::string_view message) {
    return proto::hex_encode(net::hmac_sha256(key, net::text_bytes(message)));
}

std::string link_stamp(const LinkKey& key, std::string_view body) {
    std::string line = hmac_sha256_hex(key, body);
    line += ' ';
    line += body;
    return line;
}

bool link_tag_verify(const LinkKey& key, std::string_view body, std::string_view tag) {
    if (tag.size() != 64) return false;
    std::array<std::uint8_t, 32> presented{};
    if (!proto::hex_decode_into(tag, presented)) return false;
    const auto expected = net::hmac_sha256(key, net::text_bytes(body));
    return net::ct_equal(presented, expected);
}

std::optional<std::string> link_token_file_read(const std::filesystem::path& file) {
    auto text = sys::read_file_bounded(file, link_token_file_max_bytes);
    if (!text) return std::nullopt;
    std::string_view view = *text;
    while (!view.empty() && is_blank_byte(view.front()))
        view.remove_prefix(1);
    while (!view.empty() && is_blank_byte(view.back()))
        view.remove_suffix(1);
    if (view.empty()) return std::nullopt;
    return std::string(view);
}

std::optional<std::string> shell_link_token_read(const std::filesystem::path& shell_dir) {
    return link_token_file_read(shell_dir / link_token_file);
}

std::optional<ShellRef> shell_find_by_link_token(const std::filesystem::path& endpoint_root,
                                                 std::string_view token) {
    if (!token_is_hex(token)) return std::nullopt;
    for (const auto& owner : store::endpoint_ids_in(endpoint_root)) {
        for (const auto& entry : store::shell_list(endpoint_root, owner)) {
            auto dir = store::shell_entry_path(endpoint_root, owner, entry.name);
            if (!dir) continue;
            auto current = shell_link_token_read(*dir);
            if (current && net::ct_equal(std::string_view(*current), token))
                return ShellRef{owner, entry.name};
        }
    }
    return std::nullopt;
}

std::optional<ShellRef> shell_bind_by_link_token(const std::filesystem::path& endpoint_root,
                                                 std::string_view token) {
    auto found = shell_find_by_link_token(endpoint_root, token);
    if (!found) return std::nullopt;
    auto dir = store::shell_entry_path(endpoint_root, found->owner, found->shell);
    if (!dir) return std::nullopt;
    auto bound = store::shell_info_update(*dir, [](store::ShellInfo& info) { info.status = "online"; });
    if (!bound) return std::nullopt;
    return found;
}

}  // namespace vyn::hubs
