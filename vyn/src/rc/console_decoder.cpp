#include <algorithm>
#include <optional>

#include "vyn/cli/rc/console_events.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::cli::rc {

KeyEvent key_char(char32_t ch, KeyMods mods) {
    KeyEvent key;
    key.code = KeyCode::Char;
    key.ch = ch;
    key.mods = mods;
    return key;
}

KeyEvent key_of(KeyCode code, KeyMods mods) {
    KeyEvent key;
    key.code = code;
    key.mods = mods;
    return key;
}

KeyEvent key_f(std::uint8_t n, KeyMods mods) {
    KeyEvent key;
    key.code = KeyCode::F;
    key.f = n;
    key.mods = mods;
    return key;
}

namespace {

constexpr std::string_view cd_paste_end = "\x1b[201~";
// A sequence longer than this without its final byte is not one.
constexpr std::size_t cd_sequence_max = 64;

struct CdUtf8 {
    enum class State { Ok, Short, Bad } state = State::Bad;
    char32_t cp = 0;
    std::size_t len = 1;
};

// The character at the front: Short while a well-begun sequence lacks bytes.
CdUtf8 cd_utf8_at(std::string_view s) {
    using S = CdUtf8::State;
    const auto b = static_cast<unsigned char>(s[0]);
    const std::size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (n > s.size()) {
        bool continuing = true;
        for (std::size_t i = 1; i < s.size(); ++i)
            if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) continuing = false;
        if (continuing) return {S::Short, 0, 1};
    }
    const auto c = proto::utf8_decode_at(s, 0);
    if (!c.valid) return {S::Bad, 0, 1};
    return {S::Ok, c.ch, c.len};
}

// A byte below 0x20, or DEL, as the key a terminal sends it for. Control
// letters come back as Ctrl+letter; the few control bytes no key combination
// the encoder knows would send again are kept as the character itself.
KeyEvent cd_control_key(unsigned char b) {
    switch (b) {
        case 0x0D:
            return key_of(KeyCode::Enter);
        case 0x09:
            return key_of(KeyCode::Tab);
        case 0x7F:
            return key_of(KeyCode::Backspace);
        case 0x08:
            return key_of(KeyCode::Backspace, KeyMods{.control = true});
        default:
            break;
    }
    if (b >= 0x01 && b <= 0x1A) return key_char(static_cast<char32_t>(b + 96), KeyMods{.control = true});
    return key_char(static_cast<char32_t>(b));
}

KeyMods cd_mods_of(std::uint32_t m) {
    if (m < 2) return {};
    const std::uint32_t bits = m - 1;
    return KeyMods{.shift = (bits & 1) != 0, .alt = (bits & 2) != 0, .control = (bits & 4) != 0};
}

std::vector<std::uint32_t> cd_params(std::string_view text) {
    std::vector<std::uint32_t> out;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65535);
        } else if (c == ';' || c == ':') {
            out.push_back(value);
            value = 0;
        } else {
            return {};
        }
    }
    out.push_back(value);
    return out;
}

std::uint16_t cd_cell(std::uint32_t one_based) {
    return static_cast<std::uint16_t>(one_based == 0 ? 0 : std::min<std::uint32_t>(one_based - 1, 65535));
}

MouseEvent cd_mouse_of(std::uint32_t b, std::uint32_t x, std::uint32_t y, bool released) {
    MouseEvent ev;
    ev.column = cd_cell(x);
    ev.row = cd_cell(y);
    ev.mods = KeyMods{.shift = (b & 4) != 0, .alt = (b & 8) != 0, .control = (b & 16) != 0};
    const std::uint32_t low = b & 3;
    const auto button = [&] {
        return low == 0 ? MouseButton::Left : low == 1 ? MouseButton::Middle : low == 2 ? MouseButton::Right
                                                                                        : MouseButton::None;
    };
    if ((b & 64) != 0) {
        ev.kind = low == 0   ? MouseKind::ScrollUp
                  : low == 1 ? MouseKind::ScrollDown
                  : low == 2 ? MouseKind::ScrollLeft
                             : MouseKind::ScrollRight;
        ev.button = MouseButton::None;
    } else if ((b & 32) != 0) {
        ev.button = button();
        ev.kind = ev.button == MouseButton::None ? MouseKind::Moved : MouseKind::Drag;
    } else {
        ev.button = button();
        ev.kind = released || ev.button == MouseButton::None ? MouseKind::Up : MouseKind::Down;
    }
    return ev;
}

// One step of decoding: `used` bytes taken, with the event they made (if
// any); or nothing when more bytes are needed to tell.
struct CdStep {
    std::size_t used = 0;
    std::optional<ConsoleEvent> event;
    bool paste_start = false;
};

std::optional<KeyEvent> cd_csi_key(char final, const std::vector<std::uint32_t>& params) {
    const KeyMods mods = params.size() >= 2 ? cd_mods_of(params[1]) : KeyMods{};
    switch (final) {
        case 'A':
            return key_of(KeyCode::Up, mods);
        case 'B':
            return key_of(KeyCode::Down, mods);
        case 'C':
            return key_of(KeyCode::Right, mods);
        case 'D':
            return key_of(KeyCode::Left, mods);
        case 'H':
            return key_of(KeyCode::Home, mods);
        case 'F':
            return key_of(KeyCode::End, mods);
        case 'P':
            return key_f(1, mods);
        case 'Q':
            return key_f(2, mods);
        case 'R':
            return key_f(3, mods);
        case 'S':
            return key_f(4, mods);
        case 'Z':
            return key_of(KeyCode::BackTab);
        case '~':
            break;
        default:
            return std::nullopt;
    }
    if (params.empty()) return std::nullopt;
    switch (params[0]) {
        case 1:
        case 7:
            return key_of(KeyCode::Home, mods);
        case 2:
            return key_of(KeyCode::Insert, mods);
        case 3:
            return key_of(KeyCode::Delete, mods);
        case 4:
        case 8:
            return key_of(KeyCode::End, mods);
        case 5:
            return key_of(KeyCode::PageUp, mods);
        case 6:
            return key_of(KeyCode::PageDown, mods);
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            return key_f(static_cast<std::uint8_t>(params[0] - 10), mods);
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
            return key_f(static_cast<std::uint8_t>(params[0] - 11), mods);
        case 23:
        case 24:
            return key_f(static_cast<std::uint8_t>(params[0] - 12), mods);
        default:
            return std::nullopt;
    }
}

std::optional<CdStep> cd_csi(std::string_view s) {
    // s starts with ESC '[' and holds at least one more byte.
    if (s[2] == 'M') {
        if (s.size() < 6) return std::nullopt;
        const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
        const std::uint32_t b = at(3) >= 32 ? at(3) - 32 : 0;
        const std::uint32_t x = at(4) >= 32 ? at(4) - 32 : 0;
        const std::uint32_t y = at(5) >= 32 ? at(5) - 32 : 0;
        return CdStep{6, cd_mouse_of(b, x, y, false)};
    }
    std::size_t j = 2;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x3F) ++j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F) ++j;
    if (j >= s.size()) {
        if (j > cd_sequence_max) return CdStep{j, std::nullopt};
        return std::nullopt;
    }
    const auto final = static_cast<unsigned char>(s[j]);
    // Not a sequence after all: its introducer and parameters are dropped,
    // and the byte that broke it is read again on its own.
    if (final < 0x40 || final > 0x7E) return CdStep{j, std::nullopt};
    const std::string_view body = s.substr(2, j - 2);
    const std::size_t used = j + 1;
    if (!body.empty() && body.front() == '<') {
        if (final != 'M' && final != 'm') return CdStep{used, std::nullopt};
        const auto p = cd_params(body.substr(1));
        if (p.size() != 3) return CdStep{used, std::nullopt};
        return CdStep{used, cd_mouse_of(p[0], p[1], p[2], final == 'm')};
    }
    if (body.empty() && (final == 'I' || final == 'O')) return CdStep{used, FocusEvent{final == 'I'}};
    if (!body.empty() && (body.front() < '0' || body.front() > ';')) return CdStep{used, std::nullopt};
    const auto params = body.empty() ? std::vector<std::uint32_t>{} : cd_params(body);
    if (!body.empty() && params.empty()) return CdStep{used, std::nullopt};
    if (final == '~' && !params.empty() && params[0] == 200) {
        CdStep step{used, std::nullopt};
        step.paste_start = true;
        return step;
    }
    if (auto key = cd_csi_key(static_cast<char>(final), params)) return CdStep{used, *key};
    return CdStep{used, std::nullopt};
}

std::optional<CdStep> cd_ss3(std::string_view s) {
    if (s.size() < 3) return std::nullopt;
    switch (s[2]) {
        case 'A':
            return CdStep{3, key_of(KeyCode::Up)};
        case 'B':
            return CdStep{3, key_of(KeyCode::Down)};
        case 'C':
            return CdStep{3, key_of(KeyCode::Right)};
        case 'D':
            return CdStep{3, key_of(KeyCode::Left)};
        case 'H':
            return CdStep{3, key_of(KeyCode::Home)};
        case 'F':
            return CdStep{3, key_of(KeyCode::End)};
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            return CdStep{3, key_f(static_cast<std::uint8_t>(s[2] - 'P' + 1))};
        case 'M':
            return CdStep{3, key_of(KeyCode::Enter)};
        default:
            return CdStep{3, std::nullopt};
    }
}

// How many bytes at the end of `s` begin a character that is not complete yet.
std::size_t cd_utf8_open_tail(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        const auto b = static_cast<unsigned char>(s[s.size() - n]);
        if ((b & 0xC0) == 0x80) continue;
        const std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        return len > n ? n : 0;
    }
    return 0;
}

// The key of the byte(s) at the front, or nothing while a character is cut.
std::optional<CdStep> cd_plain(std::string_view s) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x20 || b == 0x7F) return CdStep{1, cd_control_key(b)};
    const auto ch = cd_utf8_at(s);
    if (ch.state == CdUtf8::State::Short) return std::nullopt;
    if (ch.state == CdUtf8::State::Bad) return CdStep{1, std::nullopt};
    return CdStep{ch.len, key_char(ch.cp)};
}

// `quiet`: no more bytes are coming soon, so what is cut is read as it stands.
std::optional<CdStep> cd_step(std::string_view s, bool quiet) {
    if (static_cast<unsigned char>(s[0]) != 0x1B) {
        auto plain = cd_plain(s);
        if (!plain && quiet) return CdStep{s.size(), std::nullopt};
        return plain;
    }
    if (s.size() == 1) {
        if (!quiet) return std::nullopt;
        return CdStep{1, key_of(KeyCode::Esc)};
    }
    std::optional<CdStep> seq;
    if (s[1] == '[') {
        if (s.size() == 2) {
            if (!quiet) return std::nullopt;
            return CdStep{2, key_char(U'[', KeyMods{.alt = true})};
        }
        seq = cd_csi(s);
    } else if (s[1] == 'O') {
        if (s.size() == 2) {
            if (!quiet) return std::nullopt;
            return CdStep{2, key_char(U'O', KeyMods{.alt = true})};
        }
        seq = cd_ss3(s);
    } else if (s[1] == 0x1B) {
        return CdStep{1, key_of(KeyCode::Esc)};
    } else {
        auto inner = cd_plain(s.substr(1));
        if (!inner) {
            if (!quiet) return std::nullopt;
            return CdStep{1, key_of(KeyCode::Esc)};
        }
        if (inner->event) {
            auto& key = std::get<KeyEvent>(*inner->event);
            key.mods.alt = true;
        }
        return CdStep{inner->used + 1, std::move(inner->event)};
    }
    if (seq) return seq;
    if (!quiet) return std::nullopt;
    // A sequence that never finished: its bytes are dropped.
    return CdStep{s.size(), std::nullopt};
}

}  // namespace

void ConsoleDecoder::drain(std::vector<ConsoleEvent>& out, bool quiet) {
    std::size_t at = 0;
    while (at < held_.size()) {
        std::string_view rest = std::string_view(held_).substr(at);
        if (in_paste_) {
            const auto end = rest.find(cd_paste_end);
            if (end != std::string_view::npos) {
                paste_.append(rest.substr(0, end));
                out.emplace_back(PasteEvent{std::move(paste_)});
                paste_.clear();
                in_paste_ = false;
                at += end + cd_paste_end.size();
                continue;
            }
            // Keep a tail that may be the start of the end marker.
            std::size_t keep = 0;
            if (!quiet)
                for (std::size_t n = std::min(rest.size(), cd_paste_end.size() - 1); n > 0; --n)
                    if (cd_paste_end.starts_with(rest.substr(rest.size() - n))) {
                        keep = n;
                        break;
                    }
            paste_.append(rest.substr(0, rest.size() - keep));
            at = held_.size() - keep;
            if (quiet) {
                out.emplace_back(PasteEvent{std::move(paste_)});
                paste_.clear();
                in_paste_ = false;
            } else if (paste_.size() >= console_paste_hold_max) {
                // A long paste goes in pieces, each cut between characters:
                // half a character would be no text, and dropped as none.
                const std::size_t cut = paste_.size() - cd_utf8_open_tail(paste_);
                out.emplace_back(PasteEvent{paste_.substr(0, cut)});
                paste_.erase(0, cut);
            }
            break;
        }
        auto step = cd_step(rest, quiet);
        if (!step) break;
        at += step->used;
        if (step->event) out.push_back(std::move(*step->event));
        if (step->paste_start) in_paste_ = true;
    }
    held_.erase(0, at);
}

std::vector<ConsoleEvent> ConsoleDecoder::feed(std::string_view bytes) {
    std::vector<ConsoleEvent> out;
    held_.append(bytes);
    drain(out, false);
    return out;
}

std::vector<ConsoleEvent> ConsoleDecoder::flush() {
    std::vector<ConsoleEvent> out;
    drain(out, true);
    if (in_paste_) {
        out.emplace_back(PasteEvent{std::move(paste_)});
        paste_.clear();
        in_paste_ = false;
    }
    held_.clear();
    return out;
}

}  // namespace vyn::cli::rc
