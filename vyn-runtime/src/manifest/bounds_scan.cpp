#include "bounds_scan.hpp"

#include <fmt/format.h>

namespace vyn::runtime::manifest {

namespace {

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

class Scanner {
  public:
    Scanner(std::string_view text, std::size_t max_key_parts, std::size_t max_nesting)
        : s_(text), max_parts_(max_key_parts), max_nesting_(max_nesting) {}

    std::optional<BoundsFault> run() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            const std::uint32_t line = line_, column = column_;
            if (c == '\n') {
                step();
                reset_run();
                line_start_ = true;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                step();  // a run may go on across blanks: `a . b`
            } else if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n')
                    step();
            } else if (c == '"' || c == '\'') {
                if (!skip_string(c)) return std::nullopt;  // unterminated: the parser stops there
                if (auto f = segment(line, column)) return f;
            } else if (is_bare_key_char(c)) {
                while (i_ < s_.size() && is_bare_key_char(s_[i_]))
                    step();
                if (auto f = segment(line, column)) return f;
            } else if (c == '.') {
                step();
                if (parts_ > 0 && !after_dot_) {
                    after_dot_ = true;
                } else {
                    reset_run();
                }
                line_start_ = false;
            } else if (c == '[' && line_start_ && open_ == 0) {
                step();
                if (i_ < s_.size() && s_[i_] == '[') step();  // `[[a]]`
                header_ = true;
                other();
            } else if (c == ']' && header_) {
                step();
                if (i_ < s_.size() && s_[i_] == ']') step();
                header_ = false;
                other();
            } else if (c == '[' || c == '{') {
                step();
                if (++open_ > max_nesting_)
                    return BoundsFault{
                        line, column,
                        fmt::format("arrays and inline tables are nested deeper than {}", max_nesting_)};
                other();
            } else if (c == ']' || c == '}') {
                step();
                if (open_ > 0) --open_;
                other();
            } else {
                step();
                other();
            }
        }
        return std::nullopt;
    }

  private:
    // Moves past one byte; columns count characters, so continuation bytes do
    // not advance them.
    void step() {
        const char c = s_[i_++];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if (i_ >= s_.size() || (static_cast<unsigned char>(s_[i_]) & 0xC0) != 0x80) {
            ++column_;
        }
    }

    bool at(std::string_view what) const { return s_.substr(i_, what.size()) == what; }

    // Skips a basic or literal string, single- or multi-line. False when the
    // text ends (or a single-line string meets a line break) before it closes.
    bool skip_string(char quote) {
        const bool basic = quote == '"';
        const std::string_view triple = basic ? "\"\"\"" : "'''";
        if (at(triple)) {
            for (int k = 0; k < 3; ++k)
                step();
            while (i_ < s_.size()) {
                if (basic && s_[i_] == '\\') {
                    step();
                    if (i_ < s_.size()) step();
                } else if (at(triple)) {
                    for (int k = 0; k < 3; ++k)
                        step();
                    // up to two quotes just before the closing three belong to the string
                    for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] == quote; ++k)
                        step();
                    return true;
                } else {
                    step();
                }
            }
            return false;
        }
        step();
        while (i_ < s_.size() && s_[i_] != '\n') {
            if (basic && s_[i_] == '\\') {
                step();
                if (i_ < s_.size() && s_[i_] != '\n') step();
            } else if (s_[i_] == quote) {
                step();
                return true;
            } else {
                step();
            }
        }
        return false;
    }

    // One part of a (possibly) dotted key: a bare run or a quoted string. Values
    // look the same to the scan (a float is two parts), which only overcounts.
    std::optional<BoundsFault> segment(std::uint32_t line, std::uint32_t column) {
        parts_ = parts_ > 0 && after_dot_ ? parts_ + 1 : 1;
        after_dot_ = false;
        line_start_ = false;
        if (parts_ > max_parts_)
            return BoundsFault{
                line, column, fmt::format("a dotted key or table header has more than {} parts", max_parts_)};
        return std::nullopt;
    }

    void reset_run() {
        parts_ = 0;
        after_dot_ = false;
    }

    void other() {
        reset_run();
        line_start_ = false;
    }

    std::string_view s_;
    std::size_t max_parts_, max_nesting_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1, column_ = 1;
    std::size_t parts_ = 0;
    bool after_dot_ = false;
    std::size_t open_ = 0;
    bool header_ = false;
    bool line_start_ = true;
};

}  // namespace

std::optional<BoundsFault> scan_toml_bounds(std::string_view text, std::size_t max_key_parts,
                                            std::size_t max_nesting) {
    return Scanner(text, max_key_parts, max_nesting).run();
}

}  // namespace vyn::runtime::manifest
