// Endpoint shortcuts: a small script the picker drops into a folder that takes
// the person to one endpoint whatever state it is in, by running `vyn go`
// with its id. A file carrying the marker line in its first three lines is
// the program's own and may be regenerated; any other file at that path is
// someone else's and is never touched.
//
// On this platform the script is `<basename>-<id>.sh`, run by /bin/sh, made
// executable for its owner only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vyn::cli::picker {

// The manifest's `shortcut_basename` of the adapter option, as written, when
// the option resolves and the name is not blank; else "vyn".
std::string resolve_shortcut_basename(std::string_view adapter_option);

// "<basename>-<id>", the name the script's comments use.
std::string shortcut_name(std::string_view basename, std::string_view id);
// "<basename>-<id>.sh".
std::string shortcut_file_name(std::string_view basename, std::string_view id);
// The whole script: five lines, each ending in a line feed.
std::string shortcut_content(std::string_view basename, std::string_view id);

// A text of ASCII letters, digits, "-", ".", ":" and "_" unchanged; any other
// (the empty one too) in single quotes, each quote inside written '\''.
std::string shell_quote(std::string_view text);

struct ShortcutOutcome {
    enum class Kind { Written, Updated, Upgraded, Foreign, Failed } kind = Kind::Failed;
    std::string text;  // the path, or for Failed the error
    bool operator==(const ShortcutOutcome&) const = default;
};

// Writes the script into `folder`. A basename that is not one safe file name,
// or an id that breaks the endpoint-id rule, is refused (Failed) before any
// file is looked at: both become part of the script and of its path. An
// existing file is left alone (Foreign) unless it is the program's own; one
// that cannot be read, or a link, counts as someone else's.
ShortcutOutcome write_endpoint_shortcut(const std::filesystem::path& folder, std::string_view basename,
                                        std::string_view id);

// The status line of an outcome: "✓ shortcut written: <path>", ...
std::string shortcut_outcome_text(const ShortcutOutcome& outcome);

}  // namespace vyn::cli::picker
