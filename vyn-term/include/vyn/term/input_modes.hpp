// The modes a program switches at its terminal, through its output, that
// change what the terminal sends back as input: bracketed paste (DEC private
// mode 2004), mouse reports (1000, 1002, 1003) and their SGR encoding (1006).
// Read off the output as it goes, a sequence cut at a chunk's end included,
// so that whoever no longer sees the output (a client whose terminal the
// broker writes) can be told where they stand.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/proto/limits.hpp"

namespace vyn::term {

struct InputModes {
    bool bracketed_paste = false;
    bool mouse_tracking = false;  // any of 1000, 1002, 1003: the last one switched
    bool mouse_sgr = false;
    bool operator==(const InputModes&) const = default;
};

class InputModeScan {
  public:
    // One chunk of output, in order. When it switched bracketed paste off (a
    // reset of 2004, or of the whole terminal, ESC c) and the program did not
    // ask for it again before the chunk's end: the offset in `bytes` just past
    // the last such switch, where a client that keeps it on says so again.
    std::optional<std::size_t> feed(std::string_view bytes);
    const InputModes& modes() const { return modes_; }
    // The start of a sequence the last chunk ended in; the next one goes on
    // from it. At most `limits::mode_sequence_tail` bytes.
    const std::string& tail() const { return tail_; }

  private:
    void scan(std::string_view all);
    // Where the scan goes on after the ESC at `at`, with what it switched
    // applied; none while the bytes end inside a sequence.
    std::size_t sequence_end(std::string_view all, std::size_t at, bool& incomplete);
    void apply(unsigned mode, bool set);

    InputModes modes_;
    std::string tail_;
    bool paste_off_ = false;
    // Where, in the bytes scanned, the last switch that turned paste off ended.
    std::size_t off_end_ = 0;
};

}  // namespace vyn::term
