// Translation program of the shipped adapters: one JSON line in per message,
// key commands out. The broker types what this prints into the hosted program
// and checks that the head of the text echoed back.
//
//   translate                 each line of the body typed, then Enter (bash)
//   translate --close-blocks  the same, and a body of several lines whose last
//                             one is not empty gets an empty line after it, the
//                             one a REPL needs to close a block (python3 -i)
//
// In:  {"type":"init",...}  {"type":"event","envelope":"<EVENT ...>body</EVENT>"}
//      {"type":"input"}     (the user typed; nothing to do here)
// Out: {"text":"..."} {"key":"Enter"} ... {"commit":true}   one per line, one
//      write per message
//
// It lives for the whole session, so a message costs a read, a parse and a
// write here, not an interpreter waking up.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/markup_escape.hpp"

namespace {

// Attribute values escape ">" as "&gt;", so the first ">" closes the tag. A
// text that is not one element is typed as it is.
std::string body_of(std::string_view envelope) {
    while (!envelope.empty() && (envelope.back() == '\n' || envelope.back() == '\r'))
        envelope.remove_suffix(1);
    constexpr std::string_view open = "<EVENT", close = "</EVENT>";
    if (envelope.starts_with(open) && envelope.ends_with(close)) {
        const auto start = envelope.find('>');
        if (start != std::string_view::npos && start + 1 + close.size() <= envelope.size())
            return vyn::proto::unescape_text(envelope.substr(start + 1, envelope.size() - close.size() - start - 1));
    }
    return std::string(envelope);
}

// The body's lines, CR LF read as one break.
std::vector<std::string> lines_of(std::string_view body) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
        if (body[i] == '\n')
            lines.emplace_back();
        else
            lines.back() += body[i];
    }
    return lines;
}

// A tab would ask readline to complete, so it becomes spaces; other control
// characters are dropped so a message cannot press keys of its own (^C, ^D,
// escape sequences). Bytes of 0x80 and up are kept: they are UTF-8 text.
std::string typeable(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t')
            out += "    ";
        else if (byte >= 0x20 && byte != 0x7f)
            out += c;
    }
    return out;
}

// Where the first piece of a long text ends: at most `limit` bytes, never
// inside a UTF-8 character, so a line of any length goes out as commands the
// broker reads whole (it refuses one output line past its own bound).
std::size_t piece_end(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut == 0 ? limit : cut;
}

void add_command(std::string& out, const nlohmann::json& command) {
    out += command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
}

// The commands for one input line, or nothing when the line is not an event.
std::string translate_line(std::string_view line, bool close_blocks) {
    auto event = vyn::proto::json_read<nlohmann::json>(line);
    if (!event || !event->is_object()) return {};
    const auto type = event->find("type");
    if (type == event->end() || *type != "event") return {};
    const auto envelope = event->find("envelope");
    const std::string body =
        envelope != event->end() && envelope->is_string() ? body_of(envelope->get_ref<const std::string&>()) : "";
    auto lines = lines_of(body);
    if (close_blocks && lines.size() > 1 && lines.back().find_first_not_of(" \t\n\v\f\r") != std::string::npos)
        lines.emplace_back();
    std::string out;
    for (const auto& text : lines) {
        const std::string typed = typeable(text);
        for (std::string_view rest = typed; !rest.empty();) {
            const std::size_t cut = piece_end(rest, vyn::proto::limits::translation_text_piece);
            add_command(out, {{"text", std::string(rest.substr(0, cut))}});
            rest.remove_prefix(cut);
        }
        add_command(out, {{"key", "Enter"}});
    }
    add_command(out, {{"commit", true}});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool close_blocks = argc > 1 && std::string_view(argv[1]) == "--close-blocks";
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string out = translate_line(line, close_blocks);
        if (out.empty()) continue;
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) return 1;
    }
    return 0;
}
