#include "vyn/term/keys.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"

namespace vyn::term {

namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum KeyCmd";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct KeyName {
    std::string_view name;
    std::string_view bytes;
};

// xterm's bytes in its default (normal cursor key) mode.
constexpr std::array kKeys = {
    KeyName{"enter", "\r"},       KeyName{"return", "\r"},
    KeyName{"cr", "\r"},          KeyName{"newline", "\n"},
    KeyName{"lf", "\n"},          KeyName{"tab", "\t"},
    KeyName{"esc", "\x1b"},       KeyName{"escape", "\x1b"},
    KeyName{"backspace", "\x7f"}, KeyName{"bs", "\x7f"},
    KeyName{"space", " "},        KeyName{"up", "\x1b[A"},
    KeyName{"down", "\x1b[B"},    KeyName{"right", "\x1b[C"},
    KeyName{"left", "\x1b[D"},    KeyName{"home", "\x1b[H"},
    KeyName{"end", "\x1b[F"},     KeyName{"pageup", "\x1b[5~"},
    KeyName{"pgup", "\x1b[5~"},   KeyName{"pagedown", "\x1b[6~"},
    KeyName{"pgdn", "\x1b[6~"},   KeyName{"delete", "\x1b[3~"},
    KeyName{"del", "\x1b[3~"},    KeyName{"insert", "\x1b[2~"},
    KeyName{"ins", "\x1b[2~"},
};

// Keys whose xterm form carries a modifier parameter: CSI 1;5 <final>.
constexpr std::array kCtrlCursorKeys = {
    KeyName{"up", "A"},   KeyName{"down", "B"}, KeyName{"right", "C"},
    KeyName{"left", "D"}, KeyName{"home", "H"}, KeyName{"end", "F"},
};

std::optional<std::string> translate_ctrl(std::string_view key) {
    if (key.size() == 1) {
        char c = key[0];
        if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c & 0x1F));
        if (c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '_') {
            return std::string(1, static_cast<char>(c & 0x1F));
        }
        if (c == '?') return std::string("\x7f");
        if (c == ' ') return std::string(1, '\0');
        return std::nullopt;
    }
    if (key == "space") return std::string(1, '\0');
    for (const auto& k : kCtrlCursorKeys) {
        if (k.name == key) return fmt::format("\x1b[1;5{}", k.bytes);
    }
    return std::nullopt;
}

}  // namespace

std::expected<KeyCmd, std::string> key_cmd_parse(std::string_view line) {
    auto read = proto::json_read<nlohmann::json>(line);
    if (!read) {
        if (read.error().kind == proto::JsonReadError::Kind::Syntax)
            return std::unexpected(fmt::format("invalid JSON at byte {}", read.error().byte));
        return std::unexpected(read.error().text());
    }
    const nlohmann::json& value = *read;
    if (!value.is_object()) return std::unexpected(std::string(kNoVariant));
    if (auto it = value.find("key"); it != value.end() && it->is_string()) {
        return KeyCmd::key(it->get<std::string>());
    }
    if (auto it = value.find("text"); it != value.end() && it->is_string()) {
        return KeyCmd::type_text(it->get<std::string>());
    }
    if (auto it = value.find("delay_ms"); it != value.end() && it->is_number_unsigned()) {
        return KeyCmd::delay(it->get<std::uint64_t>());
    }
    if (auto it = value.find("commit"); it != value.end() && it->is_boolean()) {
        return KeyCmd::commit_mark(it->get<bool>());
    }
    return std::unexpected(std::string(kNoVariant));
}

std::optional<std::string> translate_key_name(std::string_view name) {
    std::string lower = ascii_lower(name);
    std::string_view key = lower;
    if (key.starts_with("ctrl+") && key.size() > 5) return translate_ctrl(key.substr(5));
    for (const auto& k : kKeys) {
        if (k.name == key) return std::string(k.bytes);
    }
    return std::nullopt;
}

void HoldBuffer::begin() {
    std::lock_guard lock(mutex_);
    holding_ = true;
    bytes_.clear();
}

bool HoldBuffer::push(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (!holding_) return false;
    bytes_.append(bytes);
    return true;
}

std::optional<std::string> HoldBuffer::take() {
    std::lock_guard lock(mutex_);
    if (bytes_.empty()) {
        holding_ = false;
        return std::nullopt;
    }
    return std::exchange(bytes_, {});
}

bool HoldBuffer::holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

}  // namespace vyn::term
