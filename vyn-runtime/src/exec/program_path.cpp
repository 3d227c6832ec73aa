#include "vyn/runtime/exec/program_path.hpp"

#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/manifest/idle_translation_binary.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::runtime {

namespace {

bool is_regular_file_followed(const std::filesystem::path& path) {
    auto kind = sys::entry_kind(path, true);
    return kind && *kind == sys::EntryKind::File;
}

}  // namespace

std::string resolve_program_path(std::string_view program, const std::filesystem::path& install_dir) {
    const std::filesystem::path as_path(program);
    if (auto joined = install_dir / as_path; is_regular_file_followed(joined))
        return proto::lossy_utf8(joined.native());
    if (!as_path.has_extension()) {
        auto with_exe = install_dir / std::filesystem::path(std::string(program) + ".exe");
        if (is_regular_file_followed(with_exe)) return proto::lossy_utf8(with_exe.native());
    }
    // A relative path names a file of the adapter's, found or not: it must
    // never fall through to whatever folder the program is started in (the
    // endpoint's project, the daemon's own), where a file of that name would
    // run in the adapter's place. Only a bare name is left to the search path.
    if (as_path.is_relative() && as_path.has_parent_path()) return proto::lossy_utf8((install_dir / as_path).native());
    return std::string(program);
}

std::optional<std::vector<std::string>> build_translation_command(
    const manifest::IdleTranslationBinary& table, const std::optional<std::filesystem::path>& install_dir,
    std::optional<std::string_view> adapter_name) {
    if (table.command && !proto::is_blank(*table.command)) {
        std::optional<std::string> dir_text;
        if (install_dir) dir_text = proto::lossy_utf8(install_dir->native());
        auto words = split_command_words(
            substitute_adapter_keys(*table.command, dir_text, adapter_name, std::nullopt));
        if (words.empty()) return std::nullopt;
        if (install_dir) words[0] = resolve_program_path(words[0], *install_dir);
        return words;
    }
    if (table.path && !proto::is_blank(*table.path)) {
        if (install_dir) return std::vector<std::string>{resolve_program_path(*table.path, *install_dir)};
        return std::vector<std::string>{*table.path};
    }
    return std::nullopt;
}

}  // namespace vyn::runtime
