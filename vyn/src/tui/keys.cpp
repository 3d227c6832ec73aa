/*
 * Turns raw terminal input bytes into key events, whatever way the bytes are split between reads.
 * feed appends to held_, decodes as many complete keys as it can and keeps the unfinished tail for
 * the next call. A lone Esc byte looks just like the start of an escape sequence, so it stays held
 * until more bytes come or the caller invokes expire after waiting.
 */
#include "vyn/cli/tui/keys.hpp"

#include <charconv>
#include <optional>

#include "vyn/proto/utf8.hpp"

namespace vyn::cli::tui {

namespace {

// A sequence still unfinished after this many bytes is noise, not a key.
constexpr std::size_t key_sequence_max = 32;

// Length promised by a UTF-8 lead byte. Bytes that can't lead a multi-byte character, such as 0x80
// or 0xC1, give 1, so they are decoded at once and never waited on.
std::size_t utf8_expected_len(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

struct CsiParams {
    unsigned first = 1;
    unsigned modifier = 1;
};

// Splits "first;modifier". A missing or unreadable number keeps its default of 1, because
// from_chars leaves its target untouched on failure: "1;5" gives 1 and 5, and an empty text gives
// 1 and 1.
CsiParams csi_params(std::string_view text) {
    CsiParams p;
    const auto semi = text.find(';');
    const std::string_view a = text.substr(0, semi);
    if (!a.empty()) std::from_chars(a.data(), a.data() + a.size(), p.first);
    if (semi != std::string_view::npos) {
        const std::string_view b = text.substr(semi + 1);
        std::from_chars(b.data(), b.data() + b.size(), p.modifier);
    }
    return p;
}

KeyEvent with_modifier(KeyEvent key, unsigned modifier) {
    // xterm's modifier parameter is 1 + a bit set: shift 1, alt 2, ctrl 4.
    if (modifier > 1) {
        // Modifier 5 gives 5 - 1 = 4, which is ctrl alone; 7 gives 6, which is alt and ctrl. Shift
        // is not recorded, so 2 sets neither flag.
        key.alt = ((modifier - 1) & 2) != 0;
        key.ctrl = ((modifier - 1) & 4) != 0;
    }
    return key;
}

// The final byte picks the key, except for '~', where the first number does: ESC[5~ is PageUp, and
// ESC[1;5C is Right with ctrl. Unknown sequences become Other, so they are consumed as one event
// and don't spill into the input as characters.
KeyEvent csi_key(std::string_view params, char final) {
    const CsiParams p = csi_params(params);
    switch (final) {
        case 'A':
            return with_modifier(code_key(KeyCode::Up), p.modifier);
        case 'B':
            return with_modifier(code_key(KeyCode::Down), p.modifier);
        case 'C':
            return with_modifier(code_key(KeyCode::Right), p.modifier);
        case 'D':
            return with_modifier(code_key(KeyCode::Left), p.modifier);
        case 'H':
            return with_modifier(code_key(KeyCode::Home), p.modifier);
        case 'F':
            return with_modifier(code_key(KeyCode::End), p.modifier);
        case 'Z':
            return code_key(KeyCode::BackTab);
        case '~':
            switch (p.first) {
                case 1:
                case 7:
                    return with_modifier(code_key(KeyCode::Home), p.modifier);
                case 2:
                    return with_modifier(code_key(KeyCode::Insert), p.modifier);
                case 3:
                    return with_modifier(code_key(KeyCode::Delete), p.modifier);
                case 4:
                case 8:
                    return with_modifier(code_key(KeyCode::End), p.modifier);
                case 5:
                    return with_modifier(code_key(KeyCode::PageUp), p.modifier);
                case 6:
                    return with_modifier(code_key(KeyCode::PageDown), p.modifier);
                default:
                    // Function keys are reported without saying which one was pressed.
                    return code_key(p.first >= 11 && p.first <= 24 ? KeyCode::Function : KeyCode::Other);
            }
        default:
            return code_key(KeyCode::Other);
    }
}

// The ESC O form of the cursor and function keys; it carries no parameters, so no modifiers are
// set.
KeyEvent ss3_key(char final) {
    switch (final) {
        case 'A':
            return code_key(KeyCode::Up);
        case 'B':
            return code_key(KeyCode::Down);
        case 'C':
            return code_key(KeyCode::Right);
        case 'D':
            return code_key(KeyCode::Left);
        case 'H':
            return code_key(KeyCode::Home);
        case 'F':
            return code_key(KeyCode::End);
        default:
            return code_key(final >= 'P' && final <= 'S' ? KeyCode::Function : KeyCode::Other);
    }
}

// Decodes the key that starts at `i`; answers the bytes it took, 0 when the
// bytes end inside it.
std::size_t decode_key_at(std::string_view bytes, std::size_t i, std::vector<KeyEvent>& out) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const std::size_t left = bytes.size() - i;
    if (b == 0x1B) {
        // Could be the Esc key or the start of a sequence; only the next byte or expire can tell.
        if (left < 2) return 0;
        const char next = bytes[i + 1];
        if (next == '[') {
            std::size_t j = i + 2;
            while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
                   static_cast<unsigned char>(bytes[j]) <= 0x3F)
                ++j;
            // No final byte yet. Up to key_sequence_max bytes are kept waiting; beyond that
            // everything held is dropped as one Other, so held input can't grow without end.
            if (j >= bytes.size()) {
                if (left <= key_sequence_max) return 0;
                out.push_back(code_key(KeyCode::Other));
                return left;
            }
            const auto final = static_cast<unsigned char>(bytes[j]);
            if (final < 0x40 || final > 0x7E) {
                out.push_back(code_key(KeyCode::Other));
                // The byte that broke the sequence is not consumed and is decoded afresh. ESC [ 1
                // ESC [ A therefore gives Other and then Up.
                return j - i;
            }
            out.push_back(csi_key(bytes.substr(i + 2, j - i - 2), static_cast<char>(final)));
            return j - i + 1;
        }
        if (next == 'O') {
            if (left < 3) return 0;
            out.push_back(ss3_key(bytes[i + 2]));
            return 3;
        }
        // Not the start of a sequence: Esc, and the next byte is a key of its own.
        out.push_back(code_key(KeyCode::Esc));
        // Takes only the Esc, so Esc followed by x arrives as two events and not as x with alt.
        return 1;
    }
    switch (b) {
        case 0x0D:
        case 0x0A:
            out.push_back(code_key(KeyCode::Enter));
            return 1;
        case 0x09:
            out.push_back(code_key(KeyCode::Tab));
            return 1;
        case 0x7F:
        case 0x08:
            out.push_back(code_key(KeyCode::Backspace));
            return 1;
        case 0x00:
            // A zero byte is reported as ctrl with space.
            out.push_back(char_key(U' ', true));
            return 1;
        default:
            break;
    }
    // Ctrl with a letter: 0x03 gives 'a' + 2, which is ctrl and c. Tab, Enter and Backspace bytes
    // lie in this range too and have to be handled before it.
    if (b >= 0x01 && b <= 0x1A) {
        out.push_back(char_key(static_cast<char32_t>(U'a' + (b - 1)), true));
        return 1;
    }
    if (b < 0x20) {
        KeyEvent other = code_key(KeyCode::Other);
        other.ctrl = true;
        out.push_back(other);
        return 1;
    }
    if (b < 0x80) {
        out.push_back(char_key(b));
        return 1;
    }
    const std::size_t want = utf8_expected_len(b);
    // Waits only while the bytes so far could still become one character: E2 82 is held for its
    // third byte, but E2 41 is decoded now because 41 can't continue it.
    if (want > left) {
        bool continuation = true;
        for (std::size_t k = i + 1; k < bytes.size(); ++k)
            continuation = continuation && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80;
        if (continuation) return 0;
    }
    const auto decoded = proto::utf8_decode_at(bytes, i);
    out.push_back(char_key(decoded.ch));
    return decoded.len;
}

}  // namespace

KeyEvent char_key(char32_t ch, bool ctrl) {
    KeyEvent key;
    key.code = KeyCode::Char;
    key.ch = ch;
    key.ctrl = ctrl;
    return key;
}

KeyEvent code_key(KeyCode code) {
    KeyEvent key;
    key.code = code;
    return key;
}

// Zero from decode_key_at means the rest is incomplete, so the loop stops there and only the bytes
// before it are erased. Any other result has to be positive, or the loop would not advance.
void KeyDecoder::feed(std::string_view bytes, std::vector<KeyEvent>& out) {
    held_ += bytes;
    std::size_t i = 0;
    while (i < held_.size()) {
        const std::size_t used = decode_key_at(held_, i, out);
        if (used == 0) break;
        i += used;
    }
    held_.erase(0, i);
}

// For when no more bytes came in time: a held Esc becomes a key, and the bytes after it are
// decoded by themselves. A held ESC [ gives Esc and then the character '['.
void KeyDecoder::expire(std::vector<KeyEvent>& out) {
    if (held_.empty()) return;
    std::string rest = std::move(held_);
    // feed appends to held_, so it has to be empty before the call below; a moved-from string
    // isn't guaranteed to be.
    held_.clear();
    if (rest.front() != '\x1b') return;  // a character cut short: dropped
    out.push_back(code_key(KeyCode::Esc));
    feed(std::string_view(rest).substr(1), out);
    // Whatever is still incomplete after the Esc had its wait too.
    held_.clear();
}

}  // namespace vyn::cli::tui
