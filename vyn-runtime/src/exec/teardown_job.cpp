#include "vyn/runtime/exec/teardown_job.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/pty.hpp"

namespace vyn::runtime {
namespace {

// How long a tree kill waits for killed orphans that came back to the daemon
// to end, so they can be reaped instead of lingering as zombies.
constexpr std::uint32_t adopted_reap_ms = 1000;

std::string_view env_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::string>& base,
                                           const std::vector<EnvPair>& additions,
                                           const std::vector<std::string>& removals) {
    std::vector<std::string> env;
    env.reserve(base.size() + additions.size());
    for (const auto& entry : base) {
        auto name = env_name(entry);
        if (name.empty()) continue;
        if (std::any_of(removals.begin(), removals.end(),
                        [&](const std::string& r) { return same_name(r, name); }))
            continue;
        env.push_back(entry);
    }
    for (const auto& [name, value] : additions) {
        if (name.empty()) continue;
        std::string entry = name + "=" + value;
        auto it = std::find_if(env.begin(), env.end(),
                               [&](const std::string& e) { return same_name(env_name(e), name); });
        if (it != env.end()) {
            *it = std::move(entry);
        } else {
            env.push_back(std::move(entry));
        }
    }
    return env;
}

std::expected<JobChild, std::error_code> spawn_in_teardown_job(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<EnvPair>& env_additions, const std::vector<std::string>& env_removals,
    const std::optional<std::filesystem::path>& log_file,
    const std::optional<std::filesystem::path>& working_dir) {
    sys::Fd log;
    if (log_file) {
        auto opened = sys::open_append(*log_file, 0600);
        if (!opened) return std::unexpected(opened.error());
        log = std::move(*opened);
    }
    sys::SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    if (!env_additions.empty() || !env_removals.empty())
        spec.environment = child_environment(sys::environment_entries(), env_additions, env_removals);
    if (log.valid()) spec.output_fd = log.get();
    spec.working_dir = working_dir;
    spec.group = sys::SpawnGroup::OwnGroup;
    spec.subreaper = true;
    auto process = sys::spawn_child(spec);
    log.reset();
    if (!process) return std::unexpected(process.error());
    if (auto refused = process->subreaper_error())
        proto::emit_line(fmt::format(
            "SERVICE_JOB_UNAVAILABLE: could not assign the child to its teardown Job Object ({}) — the "
            "service runs, but a force-kill will not reach its descendants",
            refused->message()));
    JobChild child;
    child.pid = process->pid();
    child.group = child.pid;
    child.start_stamp = sys::process_start_stamp(child.pid);
    child.process = std::move(*process);
    return child;
}

sys::Pid job_child_pid(const JobChild& child) {
    return child.pid;
}

std::expected<std::optional<int>, std::error_code> job_child_wait_timeout(JobChild& child,
                                                                          std::uint32_t timeout_ms) {
    return child.process.wait_timeout(timeout_ms);
}

void job_child_kill_tree(JobChild& child) {
    // Collect the tree before anything dies: once a middle process is gone its
    // children hang below someone else.
    auto tree = sys::process_descendants(child.pid);
    std::optional<std::string> incomplete;
    if (child.group) {
        // A reaped leader's id can be handed to a new process that leads a
        // group of its own; then the group named by the id is not ours.
        auto holder = sys::process_start_stamp(*child.group);
        bool recycled = holder && child.start_stamp && *holder != *child.start_stamp;
        if (!recycled) {
            auto killed = sys::kill_process_group(*child.group, SIGKILL);
            if (!killed && killed.error() != std::errc::no_such_process) {
                incomplete = fmt::format(
                    "SERVICE_TREE_KILL_INCOMPLETE: the TREE claim was NOT honored for pid {} — its "
                    "descendants may "
                    "still be RUNNING and nothing holds a handle to them, so no later sweep can reach them. "
                    "Tearing "
                    "down through its process group (pgid {}) failed ({}); the process itself was still "
                    "killed. "
                    "Kill-time twin of SERVICE_JOB_UNAVAILABLE, which announces this same loss at spawn "
                    "time.",
                    child.pid, *child.group, killed.error().message());
            }
        }
    }
    for (sys::Pid member : tree)
        sys::terminate_process(member);
    child.process.kill();
    // The leader's orphans are handed on only once it has ended.
    child.process.await_end(adopted_reap_ms);
    sys::reap_adopted(tree, adopted_reap_ms);
    if (incomplete) proto::emit_line(*incomplete);
}

}  // namespace vyn::runtime
