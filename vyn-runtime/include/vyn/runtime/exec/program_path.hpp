#pragma once
// Where an adapter's program is: resolved against its install directory, and
// the idle-translation binary's command. Used by the role runner, the bounded
// runs, the broker and daemon (translation children) and the hosts that launch
// adapters' services and shells.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::runtime::manifest {
struct IdleTranslationBinary;
}

namespace vyn::runtime {

// The program joined to the install directory (an absolute program stays
// itself) when that is a regular file, links followed; else, for a program
// without an extension, the same with ".exe" added; else, for a relative path
// with a folder in it, the joined path all the same (the spawn then fails as
// not found); else the program unchanged, for the search path. Paths become text with ill-formed bytes as U+FFFD.
std::string resolve_program_path(std::string_view program, const std::filesystem::path& install_dir);

// The translation binary's program and arguments: `command` (when not blank)
// with `{adapter_dir}` and `{adapter_name}` filled and every other placeholder
// left as written, split into words, the first resolved against the install
// directory; else `path` (when not blank) as one word, resolved but neither
// filled nor split; else none. None also when `command` splits into no word.
std::optional<std::vector<std::string>> build_translation_command(
    const manifest::IdleTranslationBinary& table, const std::optional<std::filesystem::path>& install_dir,
    std::optional<std::string_view> adapter_name);

}  // namespace vyn::runtime
