// Whether a screen's redraw still holds everything its program's output set.
// A quiet session's emulator is put away and, at its next output, made again
// from the redraw (see `Screen::rest`); that is exact only while the output
// has set nothing the redraw cannot carry: a scroll region, a saved cursor,
// tab stops, character sets, origin, insert or line-feed mode, autowrap off,
// reverse video, double-width lines. The scan reads the output as it goes
// (a sequence cut at a chunk's end included) and says when it has; a full
// reset (ESC c) makes the screen plain again, but for a saved cursor, which
// the emulator keeps through it.
//
// One thing the redraw does not carry and the scan lets pass: the cursor the
// alternate screen's switch saved and gave back on leaving it. Only a program
// that restores a cursor it never saved would see it, back at the top left.
#pragma once

#include <cstdint>
#include <string_view>

namespace vyn::term {

class RestScan {
  public:
    void feed(std::string_view bytes);
    // Nothing outside the redraw is set, and the output did not end inside
    // a sequence or a character.
    bool restorable() const { return state_ == State::Ground && utf8_left_ == 0 && dirty_ == 0; }

  private:
    enum class State : std::uint8_t { Ground, Esc, EscInter, Csi, Str, StrEsc };
    // What the redraw cannot carry, a bit each. The sticky ones stay until a
    // full reset; the others go again when the program switches them back.
    enum Bit : std::uint32_t {
        SavedCursor = 1u << 0,
        TabStops = 1u << 1,
        Charsets = 1u << 2,
        LineSize = 1u << 3,
        Protected = 1u << 4,
        Unknown = 1u << 5,
        Columns = 1u << 6,
        Region = 1u << 7,
        Margins = 1u << 8,
        Origin = 1u << 9,
        NoWrap = 1u << 10,
        Reverse = 1u << 11,
        Insert = 1u << 12,
        Newline = 1u << 13,
    };
    void escape(char final);
    void escape_inter(char final);
    void csi(char final);
    void private_mode(unsigned mode, bool set);
    void set(std::uint32_t bit, bool on) { dirty_ = on ? (dirty_ | bit) : (dirty_ & ~bit); }

    State state_ = State::Ground;
    std::uint8_t utf8_left_ = 0;
    char inter_ = 0;        // the ESC sequence's intermediate, or the CSI's
    char leader_ = 0;       // a CSI's private marker: ? > < =
    bool any_param_ = false;  // a CSI parameter that is not zero
    bool params_over_ = false;
    std::uint32_t dirty_ = 0;
    // A CSI's parameters as far as they matter here: the modes it names.
    static constexpr int max_params = 16;
    unsigned params_[max_params] = {};
    int param_count_ = 0;
};

}  // namespace vyn::term
