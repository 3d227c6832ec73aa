#include "vyn/cli/rc/key_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/terminal.hpp"

namespace vyn::cli::rc {

namespace {

constexpr char ki_prefix_byte = rc_judged_keys[0];

bool ki_is_ctrl_b(const KeyEvent& key) {
    return key.code == KeyCode::Char && key.ch == U'b' && key.mods.control;
}

}  // namespace

DetachFiltered rc_detach_filter(PrefixState& prefix, std::string_view bytes) {
    DetachFiltered out;
    for (char b : bytes) {
        if (!prefix.armed) {
            if (b == ki_prefix_byte)
                prefix.armed = true;
            else
                out.bytes.push_back(b);
            continue;
        }
        prefix.armed = false;
        if (b == 'd') {
            out.detach = true;
            return out;
        }
        out.bytes.push_back(ki_prefix_byte);
        if (b != ki_prefix_byte) out.bytes.push_back(b);
    }
    return out;
}

Translated rc_translate_key(PrefixState& prefix, const KeyEvent& key) {
    using K = Translated::Kind;
    if (!prefix.armed) {
        if (ki_is_ctrl_b(key)) {
            prefix.armed = true;
            return {K::Nothing, {}};
        }
        auto bytes = rc_encode_key(key);
        if (bytes.empty()) return {K::Nothing, {}};
        return {K::Send, std::move(bytes)};
    }
    prefix.armed = false;
    if (key.code == KeyCode::Char && key.ch == U'd' && key.mods.none()) return {K::Detach, {}};
    if (ki_is_ctrl_b(key)) return {K::Send, std::string(1, ki_prefix_byte)};
    return {K::Send, std::string(1, ki_prefix_byte) + rc_encode_key(key)};
}

unsigned rc_modifier_param(const KeyMods& mods) {
    return 1 + (mods.shift ? 1 : 0) + (mods.alt ? 2 : 0) + (mods.control ? 4 : 0);
}

std::string rc_csi_letter_key(char letter, unsigned m) {
    if (m == 1) return fmt::format("\x1b[{}", letter);
    return fmt::format("\x1b[1;{}{}", m, letter);
}

std::string rc_csi_tilde_key(unsigned number, unsigned m) {
    if (m == 1) return fmt::format("\x1b[{}~", number);
    return fmt::format("\x1b[{};{}~", number, m);
}

std::string rc_function_key(unsigned n, unsigned m) {
    if (n >= 1 && n <= 4) {
        const char letter = static_cast<char>('P' + (n - 1));
        if (m == 1) return fmt::format("\x1bO{}", letter);
        return fmt::format("\x1b[1;{}{}", m, letter);
    }
    static constexpr std::array<unsigned, 8> tilde = {15, 17, 18, 19, 20, 21, 23, 24};
    if (n >= 5 && n <= 12) return rc_csi_tilde_key(tilde[n - 5], m);
    return {};
}

std::string rc_encode_key(const KeyEvent& key) {
    const unsigned m = rc_modifier_param(key.mods);
    switch (key.code) {
        case KeyCode::Backspace:
            return key.mods.control ? std::string("\x08") : std::string("\x7f");
        case KeyCode::Enter:
            return "\r";
        case KeyCode::Left:
            return rc_csi_letter_key('D', m);
        case KeyCode::Right:
            return rc_csi_letter_key('C', m);
        case KeyCode::Up:
            return rc_csi_letter_key('A', m);
        case KeyCode::Down:
            return rc_csi_letter_key('B', m);
        case KeyCode::Home:
            return rc_csi_letter_key('H', m);
        case KeyCode::End:
            return rc_csi_letter_key('F', m);
        case KeyCode::PageUp:
            return rc_csi_tilde_key(5, m);
        case KeyCode::PageDown:
            return rc_csi_tilde_key(6, m);
        case KeyCode::Delete:
            return rc_csi_tilde_key(3, m);
        case KeyCode::Insert:
            return rc_csi_tilde_key(2, m);
        case KeyCode::Tab:
            return "\t";
        case KeyCode::BackTab:
            return "\x1b[Z";
        case KeyCode::F:
            return rc_function_key(key.f, m);
        case KeyCode::Esc:
            return "\x1b";
        case KeyCode::Char: {
            std::string out;
            if (key.mods.alt) out.push_back('\x1b');
            const char32_t lower = key.ch >= U'A' && key.ch <= U'Z' ? key.ch + 32 : key.ch;
            if (key.mods.control && lower >= U'a' && lower <= U'z') {
                out.push_back(static_cast<char>(lower - 96));
                return out;
            }
            proto::utf8_append(out, key.ch);
            return out;
        }
        case KeyCode::Null:
            return {};
    }
    return {};
}

std::optional<WheelDirection> rc_wheel_direction(const MouseEvent& event) {
    if (event.kind == MouseKind::ScrollUp) return WheelDirection::Up;
    if (event.kind == MouseKind::ScrollDown) return WheelDirection::Down;
    return std::nullopt;
}

std::string rc_wheel_sequence(WheelDirection direction, std::uint16_t column, std::uint16_t row) {
    const auto cell = [](std::uint16_t v) { return std::min<unsigned>(static_cast<unsigned>(v) + 1, 65535); };
    return fmt::format("\x1b[<{};{};{}M", direction == WheelDirection::Up ? 64 : 65, cell(column), cell(row));
}

std::string rc_keys_debug_line(std::string_view bytes) {
    std::string hex;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) hex.push_back(' ');
        hex += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
    }
    return fmt::format("RC_KEYS n={} bytes=[{}]", bytes.size(), hex);
}

ConsoleAction rc_console_event(PrefixState& prefix, const ConsoleEvent& event, const MouseModes& modes,
                               const std::function<std::optional<std::string>()>& paste_clipboard) {
    ConsoleAction action;
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
        if (key->kind != KeyKind::Press) return action;
        auto translated = rc_translate_key(prefix, *key);
        if (translated.kind == Translated::Kind::Detach) {
            action.item = InputItem::detach_signal();
            action.end = true;
        } else if (translated.kind == Translated::Kind::Send) {
            action.item = InputItem::of(std::move(translated.bytes));
        }
    } else if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
        if (mouse->kind == MouseKind::Down && mouse->button == MouseButton::Right) {
            if (paste_clipboard)
                if (auto text = paste_clipboard(); text && !text->empty())
                    action.item = InputItem::pasted(std::move(*text));
        } else if (auto wheel = rc_wheel_direction(*mouse)) {
            if (modes.tracking.load(std::memory_order_acquire) && modes.sgr.load(std::memory_order_acquire))
                action.item = InputItem::of(rc_wheel_sequence(*wheel, mouse->column, mouse->row));
        }
    } else if (const auto* paste = std::get_if<PasteEvent>(&event)) {
        if (!paste->text.empty()) action.item = InputItem::pasted(paste->text);
    }
    return action;
}

KeyReader::KeyReader(int fd, bool console, std::shared_ptr<MouseModes> modes,
                     std::function<std::optional<std::string>()> paste_clipboard)
    : fd_(fd),
      console_(console),
      modes_(modes ? std::move(modes) : std::make_shared<MouseModes>()),
      paste_clipboard_(std::move(paste_clipboard)) {}

std::optional<std::chrono::milliseconds> KeyReader::quiet() const {
    if (!console_ || ended_) return std::nullopt;
    if (decoder_.in_paste()) return std::chrono::milliseconds(500);
    if (decoder_.pending()) return std::chrono::milliseconds(console_escape_quiet_ms);
    return std::nullopt;
}

void KeyReader::take(std::vector<ConsoleEvent> events, std::vector<InputItem>& out) {
    for (const auto& event : events) {
        auto action = rc_console_event(prefix_, event, *modes_, paste_clipboard_);
        if (action.item) out.push_back(std::move(*action.item));
        if (action.end) {
            ended_ = true;
            return;
        }
    }
}

void KeyReader::read(std::vector<InputItem>& out) {
    if (ended_) return;
    std::array<char, 4096> buffer{};
    auto got = sys::read_input(fd_, buffer);
    if (!got || *got == 0) {
        if (console_) take(decoder_.flush(), out);
        ended_ = true;
        return;
    }
    const std::string_view chunk(buffer.data(), *got);
    if (!console_ && proto::tunable_on("VYN_RC_DEBUG_KEYS")) proto::emit_line(rc_keys_debug_line(chunk));
    feed(chunk, out);
}

void KeyReader::feed(std::string_view bytes, std::vector<InputItem>& out) {
    if (ended_ || bytes.empty()) return;
    if (!console_) {
        auto filtered = rc_detach_filter(prefix_, bytes);
        if (!filtered.bytes.empty()) out.push_back(InputItem::of(std::move(filtered.bytes)));
        if (filtered.detach) {
            out.push_back(InputItem::detach_signal());
            ended_ = true;
        }
        return;
    }
    take(decoder_.feed(bytes), out);
}

bool KeyReader::settled() const {
    return !ended_ && !prefix_.armed && !(console_ && (decoder_.pending() || decoder_.in_paste()));
}

void KeyReader::flush(std::vector<InputItem>& out) {
    if (console_ && !ended_) take(decoder_.flush(), out);
}

namespace {

// A thread started without a stop event gets one nobody signals.
bool ki_ensure_stop(KeyThreadEnv& env) {
    if (env.stop) return true;
    auto made = sys::WakeEvent::create();
    if (!made) return false;
    env.stop = std::make_shared<sys::WakeEvent>(std::move(*made));
    return true;
}

// The thread body over a reader: each item goes into the channel.
void ki_run(InputSender& sender, KeyReader& keys, const sys::WakeEvent& stop) {
    std::vector<InputItem> items;
    while (!keys.ended()) {
        auto waited = sys::wait_input(keys.fd(), stop, keys.quiet());
        if (!waited || *waited == sys::InputWait::Woken) return;
        items.clear();
        if (*waited == sys::InputWait::TimedOut)
            keys.flush(items);
        else
            keys.read(items);
        for (auto& item : items)
            if (!sender.send(std::move(item))) return;
    }
}

}  // namespace

void rc_pipe_reader(InputSender sender, KeyThreadEnv env) {
    if (!ki_ensure_stop(env)) return;
    KeyReader keys(env.fd, /*console=*/false, nullptr, {});
    ki_run(sender, keys, *env.stop);
}

void rc_console_reader(InputSender sender, std::shared_ptr<MouseModes> modes, KeyThreadEnv env) {
    if (!ki_ensure_stop(env)) return;
    KeyReader keys(env.fd, /*console=*/true, std::move(modes), env.paste_clipboard);
    ki_run(sender, keys, *env.stop);
}

}  // namespace vyn::cli::rc
