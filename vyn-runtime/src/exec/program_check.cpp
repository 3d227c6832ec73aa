#include "vyn/runtime/exec/program_check.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/exec/program_path.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::runtime {

namespace {

namespace fs = std::filesystem;

bool executable_file(const fs::path& path) {
    auto kind = sys::entry_kind(path, true);
    return kind && *kind == sys::EntryKind::File && ::access(path.c_str(), X_OK) == 0;
}

bool on_search_path(std::string_view name, std::string_view path_var) {
    std::size_t start = 0;
    while (start <= path_var.size()) {
        const auto colon = path_var.find(':', start);
        std::string_view entry =
            path_var.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        // An empty entry is the working directory, which a spawn does not search here.
        if (!entry.empty() && executable_file(fs::path(entry) / fs::path(std::string(name)))) return true;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return false;
}

void judge(std::vector<ProgramProblem>& out, std::string role, const std::string& program,
           std::string_view path_var) {
    if (program.empty() || program.find('{') != std::string::npos) return;
    if (program.find('/') == std::string::npos) {
        if (!on_search_path(program, path_var))
            out.push_back({ProgramProblem::Kind::NotOnPath, std::move(role), program});
        return;
    }
    const fs::path path(program);
    auto kind = sys::entry_kind(path, true);
    if (!kind || *kind != sys::EntryKind::File) {
        out.push_back({ProgramProblem::Kind::Missing, std::move(role), program});
        return;
    }
    if (::access(path.c_str(), X_OK) != 0)
        out.push_back({ProgramProblem::Kind::NotExecutable, std::move(role), program});
}

}  // namespace

std::string ProgramProblem::text() const {
    switch (kind) {
        case Kind::Missing:
            return fmt::format("{} names {}, which is not there", role, program);
        case Kind::NotExecutable:
            return fmt::format("{} names {}, which is not executable", role, program);
        case Kind::NotOnPath:
            break;
    }
    return fmt::format("{} names {}, which no folder of PATH holds", role, program);
}

std::vector<ProgramProblem> adapter_program_problems(const manifest::Manifest& manifest, const fs::path& adapter_dir,
                                                     std::string_view path_var) {
    std::vector<ProgramProblem> out;
    const std::string dir = proto::lossy_utf8(adapter_dir.native());
    if (manifest.session.self_) {
        auto words = split_command_words(
            substitute_adapter_keys(manifest.session.self_->command, dir, manifest.adapter.name, std::nullopt));
        if (!words.empty())
            judge(out, "[session.self] command", resolve_program_path(words.front(), adapter_dir), path_var);
    }
    if (manifest.message_idle_translation_binary)
        if (auto words = build_translation_command(*manifest.message_idle_translation_binary, adapter_dir,
                                                   manifest.adapter.name))
            judge(out, "[message-idle-translation-binary] command", words->front(), path_var);
    return out;
}

}  // namespace vyn::runtime
