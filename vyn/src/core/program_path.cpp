// The program's own path and the PATH probe of the elevated re-run.
#include "vyn/cli/core/program_path.hpp"

#include <filesystem>

#include "vyn/proto/utf8.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::cli {

std::string own_program_path() {
    auto exe = sys::current_executable();
    if (!exe) return "vyn";
    std::string text = exe->string();
    if (text.empty() || !proto::is_valid_utf8(text)) return "vyn";
    return text;
}

bool program_on_path(std::string_view name) {
    // An empty name would "find" every PATH directory itself.
    if (name.empty()) return false;
    const auto path = sys::env_var("PATH");
    if (!path) return false;
    std::string_view rest = *path;
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // Joined as text: a path join would let a name starting with "/"
        // replace the directory.
        std::string candidate(dir);
        if (!candidate.empty() && !candidate.ends_with('/')) candidate += '/';
        candidate += name;
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace vyn::cli
