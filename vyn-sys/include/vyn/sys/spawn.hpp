// Starting programs: owned children that can be waited for and killed with
// their process group, detached processes that outlive their launcher's
// session, runs whose output is captured, and the identity an elevated
// process drops to. The daemon's teardown jobs and launch rungs build on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vyn/sys/fd.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::sys {

class WakeEvent;

// The account a child runs as when it must not inherit ours.
struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
};

enum class SpawnGroup {
    Inherit,     // stays in the launcher's process group
    OwnGroup,    // leads a new process group (the group is its pid)
    NewSession,  // leads a new session, away from the launcher's terminal
};

struct SpawnSpec {
    // A path, or a bare name looked up in this process's PATH (find_program).
    std::string program{};
    std::vector<std::string> args{};  // after the program name
    // "NAME=value" entries handed to execve as they are; none inherits ours.
    std::optional<std::vector<std::string>> environment{};
    // Becomes standard output and standard error; without it both are /dev/null.
    // Standard input is input_fd, else /dev/null.
    std::optional<int> output_fd{};
    std::optional<int> error_fd{};  // overrides output_fd for standard error
    std::optional<std::filesystem::path> working_dir{};
    SpawnGroup group = SpawnGroup::Inherit;
    // The child adopts its own orphaned descendants, so its whole tree stays
    // below it even when a middle process exits. A refusal does not stop the
    // start (see ChildProcess::subreaper_error).
    bool subreaper = false;
    std::optional<UserIdentity> user{};
    // Sent to the child when the thread that started it ends (Linux ties the
    // parent-death signal to the creating thread, so spawn from a thread that
    // lives as long as the child should). The child ends at once if that
    // thread is already gone.
    std::optional<int> parent_death_signal{};
    // Becomes standard input; without it standard input is /dev/null.
    std::optional<int> input_fd{};
};

// How a child ended, as the kernel reported it: an exit code, or the signal
// that ended it (which leaves no exit code).
struct WaitStatus {
    std::optional<int> exit_code;
    std::optional<int> signal;
    friend bool operator==(const WaitStatus&, const WaitStatus&) = default;
};

// A started child of this process. Dropping it neither waits nor kills: a
// child still running is then reaped in the background when it ends.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(Pid pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    Pid pid() const { return pid_; }
    bool valid() const { return pid_ != 0; }

    // The exit code once the child has ended (128 + signal when a signal ended
    // it); none while it still runs at the timeout. 0xFFFFFFFF waits forever.
    std::expected<std::optional<int>, std::error_code> wait_timeout(std::uint32_t timeout_ms);
    // The same wait, with the status unfolded: a child ended by a signal has
    // no exit code.
    std::expected<std::optional<WaitStatus>, std::error_code> wait_status(std::uint32_t timeout_ms);
    // The same wait, also ended by `wake` (none then, as at the timeout; the
    // signal is left for the caller to drain). Without a process descriptor
    // the end cannot wake it and is looked for once the wait is over.
    std::expected<std::optional<WaitStatus>, std::error_code> wait_status(std::uint32_t timeout_ms,
                                                                          const WakeEvent& wake);
    // True when the child's end wakes a wait (a process descriptor is held).
    bool end_wakes() const { return pidfd_.valid(); }
    // Waits up to timeout_ms for the child to end without reaping it (the exit
    // code stays for wait_timeout); true once it has ended.
    bool await_end(std::uint32_t timeout_ms);
    // The same wait, reporting a failed query (the child reaped elsewhere, for
    // one) as its errno. The ended child stays unreaped, so its id, and the id
    // of the process group it leads, cannot pass to another process meanwhile.
    std::expected<bool, std::error_code> wait_ended(std::uint32_t timeout_ms);
    // SIGKILL to the child alone; nothing once it has been reaped.
    void kill();

    // Why the child could not become the reaper of its orphans, when it was
    // asked to and the kernel refused; the child runs all the same.
    std::optional<std::error_code> subreaper_error() const { return subreaper_error_; }
    void set_subreaper_error(std::error_code error) { subreaper_error_ = error; }

  private:
    void release();
    Pid pid_ = 0;
    Fd pidfd_;
    std::optional<int> exit_code_;
    std::optional<std::error_code> subreaper_error_;
    std::optional<WaitStatus> status_;  // set together with exit_code_
};

// Starts a child. Reports a program that cannot be run (missing, not
// executable, bad working directory, identity change refused) at once, as the
// errno of the failing step.
std::expected<ChildProcess, std::error_code> spawn_child(const SpawnSpec& spec);

// Starts a process that belongs to no one here: forked twice, the middle one
// leading a new session and exiting at once, so the process is adopted away
// from this one and survives the end of the launcher's session. The result is
// the process id; start failures are reported as by spawn_child.
std::expected<Pid, std::error_code> spawn_detached(const SpawnSpec& spec);

// Signals every member of a process group; nothing for an id out of range.
// The errno when the signal could not be sent.
std::expected<void, std::error_code> kill_process_group(Pid group, int signal);

// Reaps those of the given processes that are children of this one only by
// adoption (orphans that came to this process as a subreaper), giving them at
// most timeout_ms in all to end. Without it killed orphans would stay zombies.
void reap_adopted(const std::vector<Pid>& pids, std::uint32_t timeout_ms);

// Runs a program to its end with standard output and error captured.
struct CapturedRun {
    int exit_code = 0;
    std::string out;
    std::string err;
};
std::expected<CapturedRun, std::error_code> run_captured(const std::string& program,
                                                         const std::vector<std::string>& args);

// The path of the running executable.
std::expected<std::filesystem::path, std::error_code> current_executable();

// Elevated means an effective user id of 0.
bool process_is_elevated();

// The user who elevated this process through sudo (SUDO_UID) or pkexec
// (PKEXEC_UID), from the password database. None when neither names a user
// other than root; an error when the named user cannot be looked up.
std::expected<std::optional<UserIdentity>, std::error_code> elevating_user();

// A fresh environment for a user, as a login would give: HOME, USER, LOGNAME,
// SHELL and PATH from the account, and the user's runtime directory when it
// exists (the daemon's socket directory is found through it).
std::vector<std::string> user_environment(const UserIdentity& user);

}  // namespace vyn::sys
