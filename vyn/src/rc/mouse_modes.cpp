#include "vyn/cli/rc/mouse_modes.hpp"

#include <algorithm>
#include <limits>

namespace vyn::cli::rc {

namespace {

DecPrivateMode mm_of(DecPrivateMode::Kind kind) {
    DecPrivateMode out;
    out.kind = kind;
    return out;
}

}  // namespace

DecPrivateMode parse_dec_private_mode(std::string_view bytes) {
    using K = DecPrivateMode::Kind;
    if (bytes.size() < 3) {
        if (bytes == "\x1b" || bytes == "\x1b[") return mm_of(K::Incomplete);
        return mm_of(K::NotMode);
    }
    if (bytes[1] != '[' || bytes[2] != '?') return mm_of(K::NotMode);
    DecPrivateMode out;
    std::uint64_t current = 0;
    bool present = false;
    const auto push = [&](bool always) {
        if (always || present)
            out.modes.push_back(static_cast<std::uint16_t>(std::min<std::uint64_t>(current, 65535)));
        current = 0;
        present = false;
    };
    for (std::size_t i = 3; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c >= '0' && c <= '9') {
            constexpr auto max = std::numeric_limits<std::uint64_t>::max();
            const auto digit = static_cast<std::uint64_t>(c - '0');
            current = current > (max - digit) / 10 ? max : current * 10 + digit;
            present = true;
        } else if (c == ';') {
            push(true);
        } else if (c == 'h' || c == 'l') {
            push(false);
            out.kind = K::Modes;
            out.length = i + 1;
            out.set = c == 'h';
            return out;
        } else {
            return mm_of(K::NotMode);
        }
    }
    return mm_of(K::Incomplete);
}

void apply_mouse_mode(MouseModes& modes, std::uint16_t mode, bool set) {
    if (mode == 1000 || mode == 1002 || mode == 1003)
        modes.tracking.store(set, std::memory_order_release);
    else if (mode == 1006)
        modes.sgr.store(set, std::memory_order_release);
    else if (mode == 2004)
        modes.bracketed_paste.store(set, std::memory_order_release);
}

std::optional<std::size_t> track_mouse_modes(MouseModes& modes, std::string& pending_tail, std::string_view chunk) {
    if (pending_tail.empty() && chunk.find('\x1b') == std::string_view::npos) return std::nullopt;
    // Offsets are in the joined bytes; the carried tail comes before the chunk.
    const std::size_t carried = pending_tail.size();
    bool paste_off = false;
    std::size_t off_end = 0;
    std::string joined = std::move(pending_tail);
    pending_tail.clear();
    joined.append(chunk);
    const std::string_view all(joined);
    const auto in_chunk = [&]() -> std::optional<std::size_t> {
        if (!paste_off) return std::nullopt;
        return off_end > carried ? off_end - carried : 0;
    };
    std::size_t i = 0;
    while (i < all.size()) {
        if (all[i] != '\x1b') {
            ++i;
            continue;
        }
        const auto parsed = parse_dec_private_mode(all.substr(i));
        switch (parsed.kind) {
            case DecPrivateMode::Kind::Modes:
                for (auto mode : parsed.modes) {
                    apply_mouse_mode(modes, mode, parsed.set);
                    if (mode == 2004) {
                        paste_off = !parsed.set;
                        off_end = i + parsed.length;
                    }
                }
                i += parsed.length;
                break;
            case DecPrivateMode::Kind::NotMode:
                ++i;
                break;
            case DecPrivateMode::Kind::Incomplete:
                if (all.size() - i <= mouse_mode_tail_max) pending_tail.assign(all.substr(i));
                return in_chunk();
        }
    }
    return in_chunk();
}

}  // namespace vyn::cli::rc
