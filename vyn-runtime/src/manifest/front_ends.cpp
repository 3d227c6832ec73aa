#include "vyn/runtime/manifest/front_ends.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "bounds_scan.hpp"
#include "escape.hpp"
#include "toml_access.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::runtime::manifest {

namespace {

namespace limits = vyn::proto::limits;

std::string_view nth_line(std::string_view text, std::uint32_t line) {
    std::size_t start = 0;
    for (std::uint32_t l = 1; l < line; ++l) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::string_view rest = text.substr(start);
    rest = rest.substr(0, rest.find('\n'));
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    return rest;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (proto::is_char_boundary(s, i)) ++n;
    return n;
}

// An error placed in the text: the line it stands on, and carets under the
// value (to the end of its first line when it runs over several).
TomlError positioned(std::string_view text, std::string message, std::vector<std::string> keys,
                     const SourceSpan& span) {
    TomlError e;
    e.message = std::move(message);
    e.key_path = std::move(keys);
    e.position = TomlError::Position{span.line, span.column};
    const std::string_view line = nth_line(text, span.line);
    e.source_line = printable_line(line);
    const std::size_t chars = char_count(line);
    const std::size_t rest = chars >= span.column ? chars - span.column + 1 : 0;
    std::size_t width = span.end_line == span.line && span.end_column > span.column
                            ? std::size_t(span.end_column - span.column)
                            : rest;
    width = std::clamp<std::size_t>(width, 1, std::max<std::size_t>(rest, 1));
    e.caret_count = std::uint32_t(width);
    return e;
}

TomlError unplaced(std::string message, std::vector<std::string> keys = {}) {
    TomlError e;
    e.message = std::move(message);
    e.key_path = std::move(keys);
    return e;
}

std::expected<toml::table, TomlError> parse_bounded(std::string_view text) {
    if (text.size() > limits::toml_document_bytes)
        return std::unexpected(unplaced(fmt::format("the TOML document is {} bytes, more than the {} allowed",
                                                    text.size(), limits::toml_document_bytes)));
    if (auto fault = scan_toml_bounds(text, limits::toml_key_parts, limits::toml_nesting))
        return std::unexpected(positioned(text, std::move(fault->message), {},
                                          {fault->line, fault->column, fault->line, fault->column + 1}));
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& s = e.source();
        return std::unexpected(positioned(text, escape_controls(e.description()), {},
                                          {s.begin.line, s.begin.column, s.end.line, s.end.column}));
    }
}

std::vector<std::string> outermost_first(std::vector<std::string> keys) {
    std::reverse(keys.begin(), keys.end());
    return keys;
}

}  // namespace

std::string TomlError::text() const {
    std::string out;
    if (position) {
        const std::string gutter(fmt::formatted_size("{}", position->line) + 1, ' ');
        out = fmt::format("TOML parse error at line {}, column {}\n", position->line, position->column);
        out += gutter + "|\n";
        out += fmt::format("{} | {}\n", position->line, source_line);
        out += gutter + "|" + std::string(position->column, ' ') + std::string(caret_count, '^') + "\n";
        out += message;
        return out;
    }
    out = message;
    if (!key_path.empty()) {
        out += "\nin `";
        for (std::size_t i = 0; i < key_path.size(); ++i) {
            if (i) out += '.';
            out += escape_controls(key_path[i]);
        }
        out += '`';
    }
    return out;
}

namespace detail {

std::expected<void, TomlError> run_document(std::string_view text, void* context, RootRead read) {
    auto doc = parse_bounded(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const Value root = ValueAccess::make(*doc, Road::Document, /*positioned=*/false);
    if (auto err = read(context, root)) {
        auto keys = outermost_first(std::move(err->keys));
        if (err->span)
            return std::unexpected(positioned(text, std::move(err->message), std::move(keys), *err->span));
        return std::unexpected(unplaced(std::move(err->message), std::move(keys)));
    }
    return {};
}

std::expected<void, TomlError> run_value_tree(const TomlValue& tree, void* context, RootRead read) {
    const Value root = ValueAccess::make(ValueAccess::node(tree), Road::ValueTree, /*positioned=*/false);
    if (auto err = read(context, root))
        return std::unexpected(unplaced(std::move(err->message), outermost_first(std::move(err->keys))));
    return {};
}

}  // namespace detail

std::expected<TomlValue, TomlError> parse_toml_value(std::string_view text) {
    auto doc = parse_bounded(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return ValueAccess::wrap(std::make_unique<toml::table>(std::move(*doc)));
}

}  // namespace vyn::runtime::manifest
