// What becomes of the install's copies of the shipped adapters once they are
// in the home: the way back to a working copy, as a line that finds one
// broken says it, and the report of an install that cannot renew them.
#include <fmt/format.h>

#include <system_error>

#include "vyn/cli/handlers/root/install.hpp"
#include "vyn/runtime/exec/program_check.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/sys/env.hpp"

namespace vyn::cli::install {

namespace {

namespace fs = std::filesystem;

bool is_shipped_copy(const fs::path& adapters, std::string_view name, const fs::path& source_dir) {
    std::error_code ec;
    const fs::path copy = shipped_adapters_dir(adapters) / name;
    return source_dir.lexically_normal() == copy.lexically_normal() || fs::equivalent(source_dir, copy, ec);
}

// The installed copy has no share/ beside it; only an install run from the
// build or a release, which have one, can copy the shipped folders afresh.
constexpr std::string_view renew_from_a_build =
    "`vyn install` run from the bin/vyn of the release you unpacked (the one with share/vyn beside it) "
    "copies it afresh; the installed vyn has no shipped adapters beside it to copy from";

}  // namespace

std::string shipped_copy_renewal_hint(const fs::path& adapters, std::string_view name, const fs::path& source_dir) {
    if (is_shipped_copy(adapters, name, source_dir)) return std::string(renew_from_a_build);
    return fmt::format("build that folder and register it again with `vyn adapter add <folder>`; the shipped "
                       "adapters are installed in {}",
                       (shipped_adapters_dir(adapters) / "<name>").string());
}

int report_unrenewable_shipped(const fs::path& adapters, proto::Sink& err) {
    int broken = 0;
    const std::string path_var = sys::env_var("PATH").value_or("");
    for (const auto& [record, manifest] : runtime::registry::registry_list(adapters)) {
        if (!is_shipped_copy(adapters, record.name, record.source_dir)) continue;
        for (const auto& problem : runtime::adapter_program_problems(manifest, record.source_dir, path_var)) {
            if (problem.kind == runtime::ProgramProblem::Kind::NotOnPath) continue;
            (void)proto::emit_line(err, fmt::format("INSTALL_ADAPTER_BROKEN:{}: {} cannot run: {} — {}",
                                                    record.name, record.source_dir, problem.text(),
                                                    renew_from_a_build));
            ++broken;
            break;
        }
    }
    return broken;
}

}  // namespace vyn::cli::install
