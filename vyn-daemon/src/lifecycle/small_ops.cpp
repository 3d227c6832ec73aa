#include "vyn/daemon/lifecycle/small_ops.hpp"

#include <fmt/format.h>

#include "vyn/proto/hex.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::daemon::lifecycle {

namespace {

bool is_control_byte(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// C0 and DEL as "\xNN", C1 (U+0080..U+009F, UTF-8 C2 80..C2 9F) as "\u00NN".
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_control_byte(c)) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_plain_qualifier(std::string_view text) {
    if (text.empty()) return false;
    for (char ch : text) {
        const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!alnum && std::string_view("-_.:/@=,+").find(ch) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> token_hex_decode(std::string_view text) {
    auto bytes = proto::hex_decode(text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::string grant_qual_fragment(std::string_view qualifier) {
    return fmt::format(" qual={}", escape_controls(qualifier));
}

std::string grant_qualifier_flag_fragment(std::string_view qualifier) {
    if (is_plain_qualifier(qualifier)) return fmt::format(" --qualifier {}", qualifier);
    std::string quoted = "'";
    for (char ch : escape_controls(qualifier)) {
        if (ch == '\'')
            quoted += "'\\''";
        else
            quoted += ch;
    }
    quoted += '\'';
    return fmt::format(" --qualifier {}", quoted);
}

FeedMembership feed_membership_load_in(const store::Path& home) {
    FeedMembership out;
    for (auto& subnet : store::subnet_store_read(store::subnet_path_in(home)).subnets)
        out.subnets.push_back(std::move(subnet.name));
    out.roster = store::roster_store_load_at(store::roster_path_in(home));
    return out;
}

FeedMembership feed_membership_load() {
    FeedMembership out;
    for (auto& subnet : store::subnet_store_load().subnets)
        out.subnets.push_back(std::move(subnet.name));
    out.roster = store::roster_store_load();
    return out;
}

}  // namespace vyn::daemon::lifecycle
