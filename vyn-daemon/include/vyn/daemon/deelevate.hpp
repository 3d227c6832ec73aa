// Keeping the daemon from serving as root: a root process started through
// sudo or pkexec starts its copy as the user who elevated it. Used by the
// daemon's run entry and by the detached launcher.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vyn/runtime/exec/teardown_job.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::daemon {

struct DeelevatedSpawn {
    enum class Kind { Error, NothingToDo, Started } kind = Kind::NothingToDo;
    std::string error{};  // Error only
    sys::Pid pid = 0;     // Started only
};

// Elevated means running as root.
bool process_is_elevated();

// True exactly when this process is elevated and the user who elevated it is
// known (and is not root).
bool deelevation_available();

// Starts program detached as the user who elevated this process, with that
// user's own fresh environment plus the overrides of env_overrides_for_child.
// Nothing to do when not elevated or when no such user is known.
DeelevatedSpawn spawn_deelevated(const std::filesystem::path& program, const std::vector<std::string>& args);

// VYN_HOME of this process when present, valid UTF-8 and not empty: sudo
// resets the environment, so the home is the one thing handed across.
std::vector<runtime::EnvPair> env_overrides_for_child();

// Each override replaces every entry of the same name (ASCII case ignored)
// and goes to the end; entries with an empty name are kept where they are.
std::vector<std::string> merge_environment_block(const std::vector<std::string>& block,
                                                 const std::vector<runtime::EnvPair>& overrides);

// "{message} (os error {n})", the rendering of an operating-system error
// inside the daemon's lines.
std::string os_error_text(const std::error_code& error);

}  // namespace vyn::daemon
