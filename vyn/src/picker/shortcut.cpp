#include "vyn/cli/picker/shortcut.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vyn/cli/picker/shortcut_markers.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::cli::picker {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view shortcut_default_basename = "vyn";

// Which markers the first three lines of a text carry.
struct ShortcutMarks {
    bool current = false;
    bool older = false;
};

ShortcutMarks shortcut_marks(std::string_view text) {
    ShortcutMarks marks;
    std::size_t start = 0;
    for (int line = 0; line < 3 && start <= text.size(); ++line) {
        const std::size_t end = text.find('\n', start);
        const std::string_view current =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        marks.current = marks.current || line_has_current_marker(current);
        marks.older = marks.older || line_has_older_marker(current);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return marks;
}

// One file name a person would recognise: not blank, no separator, not "."
// or "..", no control character.
bool shortcut_basename_safe(std::string_view name) {
    if (proto::is_blank(name) || name == "." || name == ".." || !proto::is_valid_utf8(name)) return false;
    for (const unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    for (std::size_t pos = 0; pos < name.size();) {
        const auto decoded = proto::utf8_decode_at(name, pos);
        pos += decoded.len;
        if (decoded.ch >= 0x80 && decoded.ch < 0xA0) return false;
    }
    return true;
}

}  // namespace

std::string resolve_shortcut_basename(std::string_view adapter_option) {
    auto adapters = store::adapters_dir();
    if (!adapters) return std::string(shortcut_default_basename);
    auto loaded = runtime::registry::registry_load_option(*adapters, adapter_option);
    if (!loaded) return std::string(shortcut_default_basename);
    const auto& basename = loaded->second.adapter.shortcut_basename;
    if (!basename || proto::is_blank(*basename)) return std::string(shortcut_default_basename);
    return *basename;
}

std::string shortcut_name(std::string_view basename, std::string_view id) {
    return fmt::format("{}-{}", basename, id);
}

std::string shortcut_file_name(std::string_view basename, std::string_view id) {
    return fmt::format("{}-{}.sh", basename, id);
}

std::string shortcut_content(std::string_view basename, std::string_view id) {
    const std::string name = shortcut_name(basename, id);
    return fmt::format(
        "#!/bin/sh\n"
        "# {0}\n"
        "# {1}: take me to the `{2}` endpoint, whatever state it is in.\n"
        "#   run from the project dir:  ./{1}.sh\n"
        "exec vyn go {3} \"$@\"\n",
        shortcut_marker_current, name, id, shell_quote(id));
}

std::string shell_quote(std::string_view text) {
    bool bare = !text.empty();
    for (const unsigned char c : text)
        bare = bare && c < 0x80 && is_bare_word_char(c);
    if (bare) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

ShortcutOutcome write_endpoint_shortcut(const fs::path& folder, std::string_view basename,
                                        std::string_view id) {
    using Kind = ShortcutOutcome::Kind;
    if (!shortcut_basename_safe(basename))
        return {Kind::Failed, fmt::format("the adapter's shortcut name '{}' is not one safe file name",
                                          proto::lossy_utf8(basename))};
    if (auto valid = proto::validate_endpoint_id(id); !valid) return {Kind::Failed, valid.error().text()};
    const fs::path path = folder / shortcut_file_name(basename, id);
    const std::string shown = path.string();
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    const bool existed = !ec && status.type() != fs::file_type::not_found;
    ShortcutMarks marks;
    if (existed) {
        // Never written through a link, and never over what cannot be read:
        // either could be somebody's file.
        if (status.type() != fs::file_type::regular) return {Kind::Foreign, shown};
        auto text = sys::read_file(path);
        if (!text) return {Kind::Foreign, shown};
        marks = shortcut_marks(*text);
        if (!marks.current && !marks.older) return {Kind::Foreign, shown};
    }
    if (auto written = sys::write_file(path, shortcut_content(basename, id), 0700); !written)
        return {Kind::Failed, written.error().message()};
    // A file made before under a narrower mode still runs.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (!existed) return {Kind::Written, shown};
    if (marks.older && !marks.current) return {Kind::Upgraded, shown};
    return {Kind::Updated, shown};
}

std::string shortcut_outcome_text(const ShortcutOutcome& outcome) {
    using Kind = ShortcutOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Written:
            return fmt::format("\u2713 shortcut written: {}", outcome.text);
        case Kind::Updated:
            return fmt::format("\u2713 shortcut updated: {}", outcome.text);
        case Kind::Upgraded:
            return fmt::format("\u2713 shortcut regenerated (it was a pre-`go` launcher): {}", outcome.text);
        case Kind::Foreign:
            return fmt::format("! refused: {} exists and was not written by vyn (not overwritten)",
                               outcome.text);
        case Kind::Failed:
            break;
    }
    return fmt::format("! shortcut write failed: {}", outcome.text);
}

}  // namespace vyn::cli::picker
