#include "vyn/term/rest_scan.hpp"

#include <algorithm>

namespace vyn::term {

namespace {

constexpr char esc = '\x1b';
constexpr char can = '\x18';
constexpr char sub = '\x1a';

bool is_intermediate(char c) {
    return c >= 0x20 && c <= 0x2f;
}
bool is_final(char c) {
    return c >= 0x40 && c <= 0x7e;
}

}  // namespace

void RestScan::feed(std::string_view bytes) {
    for (const char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        // Inside an escape or control sequence, CAN and SUB abort it and an
        // ESC begins another.
        if (state_ == State::Esc || state_ == State::EscInter || state_ == State::Csi) {
            if (ch == can || ch == sub) {
                state_ = State::Ground;
                continue;
            }
            if (ch == esc) {
                state_ = State::Esc;
                continue;
            }
        }
        switch (state_) {
            case State::Ground:
                if (utf8_left_ > 0 && (byte & 0xc0) == 0x80) {
                    --utf8_left_;
                    continue;
                }
                // A character cut short is given up by the emulator as well.
                utf8_left_ = 0;
                if (ch == esc) {
                    state_ = State::Esc;
                } else if (ch == '\x0e') {
                    set(Charsets, true);  // shift out: G1 becomes the set in use
                } else if (byte >= 0xc2 && byte <= 0xf4) {
                    utf8_left_ = byte >= 0xf0 ? 3 : byte >= 0xe0 ? 2 : 1;
                }
                continue;
            case State::Esc:
                if (ch == '[') {
                    state_ = State::Csi;
                    inter_ = leader_ = 0;
                    any_param_ = params_over_ = false;
                    param_count_ = 0;
                } else if (ch == ']' || ch == 'P' || ch == 'X' || ch == '^' || ch == '_') {
                    state_ = State::Str;
                } else if (is_intermediate(ch)) {
                    inter_ = ch;
                    state_ = State::EscInter;
                } else {
                    state_ = State::Ground;
                    escape(ch);
                }
                continue;
            case State::EscInter:
                if (!is_intermediate(ch)) {
                    state_ = State::Ground;
                    escape_inter(ch);
                }
                continue;
            case State::Csi:
                if (ch >= '0' && ch <= '9') {
                    if (param_count_ == 0) param_count_ = 1;
                    if (param_count_ <= max_params) {
                        auto& p = params_[param_count_ - 1];
                        p = std::min(p * 10 + static_cast<unsigned>(ch - '0'), 100000u);
                        any_param_ = any_param_ || p != 0;
                    }
                } else if (ch == ';') {
                    if (param_count_ == 0) param_count_ = 1;
                    if (param_count_ < max_params) {
                        params_[param_count_++] = 0;
                    } else {
                        params_over_ = true;
                        param_count_ = max_params + 1;
                    }
                } else if (ch == ':') {
                    // A sub-parameter (a colour's parts, an underline's style)
                    // names no mode; its digits join the one before harmlessly.
                } else if (ch == '?' || ch == '>' || ch == '<' || ch == '=') {
                    leader_ = ch;
                } else if (is_intermediate(ch)) {
                    inter_ = ch;
                } else if (is_final(ch)) {
                    state_ = State::Ground;
                    if (param_count_ == 0) params_[0] = 0;
                    csi(ch);
                    std::fill(params_, params_ + max_params, 0u);
                }
                // Other controls inside a sequence act and leave it open.
                continue;
            case State::Str:
                if (ch == '\x07' || ch == can || ch == sub) {
                    state_ = State::Ground;
                } else if (ch == esc) {
                    state_ = State::StrEsc;
                }
                continue;
            case State::StrEsc:
                // ESC \ ends the string; an ESC that starts anything else ends
                // it too and begins that sequence.
                if (ch == '\\') {
                    state_ = State::Ground;
                } else if (ch == esc) {
                    state_ = State::Esc;
                } else {
                    state_ = State::Esc;
                    feed(std::string_view(&ch, 1));
                }
                continue;
        }
    }
}

void RestScan::escape(char final) {
    switch (final) {
        case 'c':  // full reset; the emulator keeps a saved cursor through it
            dirty_ &= SavedCursor;
            return;
        case '7':  // save cursor
        case 'H':  // set a tab stop
            set(final == '7' ? SavedCursor : TabStops, true);
            return;
        case 'n':  // locking shifts to G2, G3; single shifts
        case 'o':
        case 'N':
        case 'O':
            set(Charsets, true);
            return;
        case '8':  // restore cursor: what it restores was marked when saved
        case '=':
        case '>':  // keypad modes: the keys' bytes, not the screen
        case 'M':
        case 'D':
        case 'E':  // index moves
        case 'Z':
        case '\\':
            return;
        default:
            set(Unknown, true);
    }
}

void RestScan::escape_inter(char final) {
    switch (inter_) {
        case '(':
        case ')':
        case '*':
        case '+':
            // A set other than ASCII designated anywhere.
            if (final != 'B') set(Charsets, true);
            return;
        case '#':
            // Double-width or -height lines; the alignment fill is plain cells.
            if (final != '8') set(LineSize, true);
            return;
        default:
            set(Unknown, true);
    }
}

void RestScan::private_mode(unsigned mode, bool on) {
    switch (mode) {
        case 3:
            if (on) set(Columns, true);
            return;
        case 5:
            set(Reverse, on);
            return;
        case 6:
            set(Origin, on);
            return;
        case 7:
            set(NoWrap, !on);
            return;
        case 69:
            set(Margins, on);
            return;
        case 1048:
            if (on) set(SavedCursor, true);
            return;
        default:
            // The alternate screen, the cursor's visibility, bracketed paste,
            // mouse and key modes: tracked elsewhere or not on the screen.
            return;
    }
}

void RestScan::csi(char final) {
    const int count = std::min(param_count_ == 0 ? 1 : param_count_, max_params);
    if (leader_ == '?') {
        if (inter_ != 0 || (final != 'h' && final != 'l')) {
            // xterm's save and restore of private modes hold state apart.
            if (final == 's' || final == 'r') set(Unknown, true);
            return;
        }
        if (params_over_) set(Unknown, true);
        for (int i = 0; i < count; ++i)
            private_mode(params_[i], final == 'h');
        return;
    }
    if (leader_ != 0) return;  // key and report modes (> < =): not the screen
    if (inter_ != 0) {
        if (inter_ == '!' && final == 'p') {
            // A soft reset: the emulator keeps the region and origin mode
            // through it, so what was marked stays marked.
        } else if (inter_ == '"' && final == 'q') {
            if (params_[0] == 1) set(Protected, true);
        } else if (!(inter_ == ' ' && final == 'q') && !(inter_ == '$' && final == 'p')) {
            // Anything but the cursor's shape and a mode query.
            set(Unknown, true);
        }
        return;
    }
    switch (final) {
        case 'r':
            set(Region, any_param_);
            return;
        case 's':
            set(SavedCursor, true);
            return;
        case 'g':
            set(TabStops, true);
            return;
        case 'h':
        case 'l':
            if (params_over_) set(Unknown, true);
            for (int i = 0; i < count; ++i) {
                if (params_[i] == 4) set(Insert, final == 'h');
                if (params_[i] == 20) set(Newline, final == 'h');
            }
            return;
        default:
            return;
    }
}

}  // namespace vyn::term
