// The picker's terminal: raw standard input, the alternate screen on standard
// output, frames sent as the difference to the last one, keys decoded from
// the input bytes and resizes from SIGWINCH.
#include <unistd.h>

#include <chrono>
#include <deque>

#include "vyn/cli/picker/picker.hpp"
#include "vyn/cli/tui/frame_diff.hpp"
#include "vyn/sys/stdio.hpp"
#include "vyn/sys/tty_screen.hpp"

namespace vyn::cli::picker {

namespace {

constexpr std::string_view picker_title_sequence = "\x1b]2;VYN Endpoint Picker\x07";
constexpr std::string_view alt_screen_enter = "\x1b[?1049h";
constexpr std::string_view alt_screen_leave = "\x1b[?1049l";
constexpr std::string_view cursor_hide = "\x1b[?25l";
constexpr std::string_view cursor_show = "\x1b[?25h";
// What a terminating signal writes while the picker holds the terminal.
constexpr std::string_view picker_signal_leave = "\x1b[0m\x1b[?1049l\x1b[?25h";
// How long a lone ESC waits for the rest of a sequence before it is Esc.
constexpr std::chrono::milliseconds esc_sequence_wait{30};
constexpr std::size_t input_chunk = 4096;

class TtyPickerTerminal final : public PickerTerminal {
  public:
    TtyPickerTerminal(sys::ScreenRawMode raw, sys::ResizeSignal resize)
        : raw_(std::move(raw)), resize_(std::move(resize)) {}

    std::expected<void, std::error_code> draw(const std::function<void(tui::Buffer&)>& paint) override {
        auto size = sys::terminal_size(STDOUT_FILENO);
        if (!size) return std::unexpected(size.error());
        tui::Buffer frame(tui::Rect{0, 0, size->cols, size->rows});
        paint(frame);
        const std::string bytes = tui::frame_diff(last_ ? &*last_ : nullptr, frame);
        if (auto written = sys::write_std(sys::StdStream::Out, bytes); !written)
            return std::unexpected(written.error());
        last_ = std::move(frame);
        return {};
    }

    std::expected<TermEvent, std::error_code> next_event() override {
        for (;;) {
            if (!queued_.empty()) {
                TermEvent event = queued_.front();
                queued_.pop_front();
                return event;
            }
            const int fds[] = {STDIN_FILENO, resize_.fd()};
            std::optional<std::chrono::milliseconds> wait;
            if (decoder_.pending()) wait = esc_sequence_wait;
            auto ready = sys::wait_readable(fds, wait);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) {
                take_keys([&](std::vector<tui::KeyEvent>& keys) { decoder_.expire(keys); });
                continue;
            }
            if (**ready == 1) {
                resize_.drain();
                return TermEvent{TermEvent::Kind::Resize, {}};
            }
            auto bytes = sys::read_some(STDIN_FILENO, input_chunk);
            if (!bytes) return std::unexpected(bytes.error());
            // The terminal went away under us: nothing more will be typed.
            if (bytes->empty()) return std::unexpected(std::make_error_code(std::errc::io_error));
            take_keys([&](std::vector<tui::KeyEvent>& keys) { decoder_.feed(*bytes, keys); });
        }
    }

    std::expected<void, std::error_code> clear() override {
        last_.reset();
        return {};
    }

    void restore() {
        (void)raw_.restore();
        (void)sys::write_std(sys::StdStream::Out, alt_screen_leave);
        (void)sys::write_std(sys::StdStream::Out, cursor_show);
    }

  private:
    template <class Decode>
    void take_keys(Decode&& decode) {
        std::vector<tui::KeyEvent> keys;
        decode(keys);
        for (const auto& key : keys)
            queued_.push_back(TermEvent{TermEvent::Kind::Key, key});
    }

    sys::ScreenRawMode raw_;
    sys::ResizeSignal resize_;
    tui::KeyDecoder decoder_;
    std::deque<TermEvent> queued_;
    std::optional<tui::Buffer> last_;
};

}  // namespace

std::expected<std::unique_ptr<PickerTerminal>, std::error_code> picker_terminal_setup() {
    auto raw = sys::ScreenRawMode::enter(picker_signal_leave);
    if (!raw) return std::unexpected(raw.error());
    std::string enter(picker_title_sequence);
    enter += alt_screen_enter;
    enter += cursor_hide;
    // Each failure puts back what came before it, so a failed start never
    // leaves the terminal raw or on the other screen.
    auto undo_screen = [] { (void)sys::write_std(sys::StdStream::Out, picker_signal_leave); };
    if (auto written = sys::write_std(sys::StdStream::Out, enter); !written) {
        undo_screen();
        return std::unexpected(written.error());
    }
    auto resize = sys::ResizeSignal::arm();
    if (!resize) {
        undo_screen();
        return std::unexpected(resize.error());
    }
    if (auto size = sys::terminal_size(STDOUT_FILENO); !size) {
        undo_screen();
        return std::unexpected(size.error());
    }
    return std::make_unique<TtyPickerTerminal>(std::move(*raw), std::move(*resize));
}

void picker_terminal_restore(std::unique_ptr<PickerTerminal>& terminal) {
    if (auto* tty = dynamic_cast<TtyPickerTerminal*>(terminal.get())) tty->restore();
    terminal.reset();
}

}  // namespace vyn::cli::picker
