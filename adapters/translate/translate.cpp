// Translation program of the shipped adapters: one JSON line in per message,
// key commands out. The broker types what this prints into the hosted program
// and checks that the head of the text echoed back.
//
//   translate                 each line of the body typed, then Enter (bash)
//   translate --close-blocks  the same, for a REPL (python3 -i), which takes a
//                             compound statement as ended only by an empty line:
//                             the body's lines are typed so that it runs as the
//                             same text would from a file (see ReplBlocks)
//
// In:  {"type":"init",...}  {"type":"event","envelope":"<EVENT ...>body</EVENT>"}
//      {"type":"input"}     (the user typed; nothing to do here)
// Out: {"text":"..."} {"key":"Enter"} ... {"commit":true}   one per line, one
//      write per message
//
// It lives for the whole session, so a message costs a read, a parse and a
// write here, not an interpreter waking up.
#include <cctype>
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

// The body's lines. The envelope already carries every line break of the
// message (a line feed, a carriage return and line feed, or a carriage return
// alone) as one "<br>", unescaped to a line feed; a CR LF that reaches here
// as it is counts as one break too.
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

// What the interactive interpreter makes of the lines typed so far, so that
// a body written as a file would be runs the same when typed at the prompt.
// A file ends a compound statement (def, for, if, ...) by the next line at
// column 0; the REPL only by an empty line, and takes an empty line inside a
// block as its end. So, at the start of each logical line: an empty line in a
// block is held back; a line at column 0 after a block gets one empty line
// before it, unless it carries the statement on (else, elif, except,
// finally); a block still open at the end of the body gets its empty line.
// Lines inside brackets, a triple-quoted string or after a backslash are
// typed as they are: there an empty line is text, not an end.
class ReplBlocks {
  public:
    void feed(const std::string& line, std::vector<std::string>& out) {
        const bool at_start = depth_ == 0 && triple_ == 0 && single_ == 0 && !continued_;
        const auto first = line.find_first_not_of(" \t\f");
        if (at_start) {
            if (first == std::string::npos || line[first] == '#') {
                // An empty line outside a block ends nothing; a comment ends nothing anywhere.
                if (first != std::string::npos || !in_block_) out.push_back(line);
                return;
            }
            if (in_block_ && first == 0 && !carries_on(line)) {
                out.emplace_back();
                in_block_ = false;
            }
            // A decorator is carried on by the def or class after it, which opens the block.
            logical_top_ = first == 0;
            logical_opens_ = opens_block(word_at(line, first));
            last_code_ = 0;
        }
        scan(line);
        out.push_back(line);
        if (ends_logical_line() && logical_top_ && (logical_opens_ || last_code_ == ':'))
            in_block_ = true;
    }
    void finish(std::vector<std::string>& out) const {
        if (in_block_ && ends_logical_line()) out.emplace_back();
    }

  private:
    bool ends_logical_line() const { return depth_ == 0 && triple_ == 0 && single_ == 0 && !continued_; }
    static std::string_view word_at(std::string_view line, std::size_t at) {
        std::size_t end = at;
        while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
        return line.substr(at, end - at);
    }
    static bool opens_block(std::string_view word) {
        for (std::string_view w : {"if", "elif", "else", "for", "while", "try", "except", "finally", "with", "def",
                                   "class", "async"})
            if (word == w) return true;
        return false;
    }
    static bool carries_on(std::string_view line) {
        const auto word = word_at(line, 0);
        return word == "else" || word == "elif" || word == "except" || word == "finally";
    }
    // Brackets, strings, comments and a trailing backslash, as the tokenizer
    // sees them; the last character of code outside them.
    void scan(std::string_view line) {
        continued_ = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (triple_ != 0 || single_ != 0) {
                const char quote = triple_ != 0 ? triple_ : single_;
                if (c == '\\') {
                    if (i + 1 == line.size()) continued_ = true;
                    ++i;
                } else if (c == quote && (single_ != 0 || line.substr(i, 3) == std::string(3, quote))) {
                    if (single_ == 0) i += 2;
                    triple_ = single_ = 0;
                    last_code_ = quote;
                }
                continue;
            }
            if (c == '#') break;
            if (c == '"' || c == '\'') {
                if (line.substr(i, 3) == std::string(3, c)) {
                    triple_ = c;
                    i += 2;
                } else {
                    single_ = c;
                }
                continue;
            }
            if (c == '(' || c == '[' || c == '{') ++depth_;
            if ((c == ')' || c == ']' || c == '}') && depth_ > 0) --depth_;
            if (c == '\\' && i + 1 == line.size()) {
                continued_ = true;
                break;
            }
            if (c != ' ' && c != '\t' && c != '\f') last_code_ = c;
        }
        // A short string ends with its line unless a backslash carries it on.
        if (!continued_) single_ = 0;
    }

    int depth_ = 0;          // open brackets
    char triple_ = 0;        // the quote of an open triple-quoted string
    char single_ = 0;        // the quote of a short string carried on by a backslash
    bool continued_ = false; // the line ended in a backslash
    bool in_block_ = false;  // a compound statement is being entered
    bool logical_top_ = false, logical_opens_ = false;
    char last_code_ = 0;
};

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
    if (close_blocks) {
        ReplBlocks repl;
        std::vector<std::string> typed;
        for (const auto& line : lines) repl.feed(line, typed);
        repl.finish(typed);
        lines = std::move(typed);
    }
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
