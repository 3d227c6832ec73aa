#pragma once
// Whether the programs an adapter's manifest names can be started from the
// folder its registration points at: the session command and the translation
// program. A missing translation program leaves every message queued for
// ever and a missing session program dies at once, so registration and the
// start of an endpoint ask this before anything is written or spawned.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::runtime::manifest {
struct Manifest;
}

namespace vyn::runtime {

struct ProgramProblem {
    enum class Kind {
        Missing,        // a path that is not there, or not a file
        NotExecutable,  // a file without the execute permission
        NotOnPath,      // a bare name no folder of PATH holds
    };
    Kind kind;
    std::string role;     // "[session.self] command", "[message-idle-translation-binary] command"
    std::string program;  // as it would be started

    // "<role> names <program>, which is not there" and its kin.
    std::string text() const;
};

// Each role's program resolved as a spawn would resolve it against
// `adapter_dir`, in the order above; a program still holding a placeholder
// that only a launch fills is not judged. `path_var` is the search path for
// bare names.
std::vector<ProgramProblem> adapter_program_problems(const manifest::Manifest& manifest,
                                                     const std::filesystem::path& adapter_dir,
                                                     std::string_view path_var);

}  // namespace vyn::runtime
