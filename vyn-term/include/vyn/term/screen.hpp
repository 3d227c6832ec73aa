// The screen model of a hosted session: the session's output is fed through
// a terminal emulator, so that the broker knows the cursor (for answering
// cursor-position requests) and can repaint the whole screen for a viewer
// that attaches late or after a resize. Not thread-safe: the session's state
// lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vyn/term/input_modes.hpp"

namespace vyn::term {

struct CursorPos {
    std::uint16_t row = 0;  // 0-based
    std::uint16_t col = 0;  // 0-based
    bool operator==(const CursorPos&) const = default;
};

class Screen {
  public:
    Screen(std::uint16_t rows, std::uint16_t cols);
    Screen(Screen&&) noexcept;
    Screen& operator=(Screen&&) noexcept;
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    ~Screen();

    // The emulator's own replies to terminal queries (device status,
    // attributes) are dropped: the broker answers cursor requests itself,
    // once, and nothing else may type into the session.
    void feed(std::string_view bytes);
    CursorPos cursor() const;
    void resize(std::uint16_t rows, std::uint16_t cols);
    std::uint16_t rows() const;
    std::uint16_t cols() const;
    bool cursor_visible() const;
    bool alt_screen() const;
    // Whether the session's program asked for its pastes in brackets (DEC
    // private mode 2004), so a viewer pasting into it knows how to send them.
    bool bracketed_paste() const;
    // The input modes the program switched (that one among them), and the
    // start of a mode sequence the last output ended in.
    const InputModes& input_modes() const;
    const std::string& mode_tail() const;

    // The visible screen as bytes that draw it on a terminal of the same
    // size from any state: characters with their colours and attributes,
    // then the cursor's place and visibility, then the bracketed-paste mode.
    // No scrollback.
    std::string render() const;

    // Puts the emulator away, keeping only the redraw and the cursor, when the
    // redraw would make it again exactly (the output set nothing it cannot
    // carry, the main screen shows, no sequence is cut); true when it rests.
    // Any later look at the cells or new output makes it again. A quiet
    // session's screen so holds a few hundred bytes instead of its cells.
    bool rest();
    bool resting() const;

    // The characters of one row (UTF-8), trailing blanks cut.
    std::string row_text(std::uint16_t row) const;
    // How many cells of one row its text takes, to its last non-blank one
    // (a wide character takes two).
    std::uint16_t row_cells(std::uint16_t row) const;

    // Whether two screens show the same cells (characters, width, attributes
    // and colours) and the same cursor.
    bool same_visible_screen(const Screen& other) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::term
