// Long-lived children of the daemon (hosted shells, adapter services) started
// in a teardown job: a process group of their own whose leader also adopts its
// orphaned descendants, so that tearing the child down ends its whole tree,
// including processes that left the group with setsid.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vyn/sys/spawn.hpp"

namespace vyn::runtime {

using EnvPair = std::pair<std::string, std::string>;

struct JobChild {
    sys::ChildProcess process;
    // The teardown group, led by the child; absent when the child has none.
    std::optional<sys::Pid> group;
    sys::Pid pid = 0;
    // Tells the group's leader from a later process given the same id.
    std::optional<std::uint64_t> start_stamp;
};

// The child's environment: the base with the removals taken out and the
// additions set (an addition replaces a variable of the same name in place).
// Names compare ignoring ASCII case, so removing "path" also removes "PATH".
std::vector<std::string> child_environment(const std::vector<std::string>& base,
                                           const std::vector<EnvPair>& additions,
                                           const std::vector<std::string>& removals);

// Starts program in a teardown job. Both environment lists empty: the child
// inherits the daemon's environment. With a log file, standard output and
// standard error are appended to it (created 0600 when missing). A program
// that cannot be started is reported at once.
std::expected<JobChild, std::error_code> spawn_in_teardown_job(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<EnvPair>& env_additions, const std::vector<std::string>& env_removals,
    const std::optional<std::filesystem::path>& log_file,
    const std::optional<std::filesystem::path>& working_dir = std::nullopt);

sys::Pid job_child_pid(const JobChild& child);

// The exit code once the child has ended; none while it still runs at the timeout.
std::expected<std::optional<int>, std::error_code> job_child_wait_timeout(JobChild& child,
                                                                          std::uint32_t timeout_ms);

// Ends the child and every process of its teardown job. The owner still waits
// for the child itself.
void job_child_kill_tree(JobChild& child);

}  // namespace vyn::runtime
