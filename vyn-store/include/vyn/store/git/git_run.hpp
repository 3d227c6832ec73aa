// The one way the store starts git: a fixed author and committer, no prompts,
// both output streams captured whole and a time bound after which git is
// killed. The context and branch stores and project identity run git here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

// The result of one git process that ended by itself. (`stdout` and `stderr`
// are macros of <cstdio>, hence the longer field names.)
struct GitOutput {
    std::string stdout_bytes;          // everything git wrote to standard output
    std::string stderr_text;           // standard error; empty when it was not UTF-8
    std::optional<std::int32_t> code;  // none when a signal ended git
};

inline constexpr std::chrono::milliseconds git_poll_interval{10};
inline constexpr std::chrono::seconds git_checked_bound{30};
inline constexpr std::chrono::seconds git_probe_bound{10};
// The author and committer address: a reserved domain, so no commit of ours
// names a real mailbox.
inline constexpr std::string_view git_author_email = "vyn-core@vyn.invalid";

// What git reads as repository-local state from its environment (the list of
// `git rev-parse --local-env-vars`). Inherited from a git hook they would point
// our commands at the user's repository and index, so the runner drops them.
std::span<const std::string_view> git_local_env_vars();

// The environment git runs with: `inherited` ("NAME=value" each) without the
// repository-local variables and without any earlier value of the five fixed
// entries, then GIT_AUTHOR_NAME, GIT_AUTHOR_EMAIL, GIT_COMMITTER_NAME,
// GIT_COMMITTER_EMAIL and GIT_TERMINAL_PROMPT=0, in that order.
std::vector<std::string> git_environment(const std::vector<std::string>& inherited);

struct GitRunOptions {
    std::optional<Path> working_dir{};   // none: the caller's current directory
    std::optional<std::string> input{};  // none: git reads /dev/null
    std::chrono::milliseconds bound = git_checked_bound;
    std::chrono::milliseconds poll = git_poll_interval;
    // The environment git inherits; none: this process's own. "git" is looked
    // up in its PATH, so a test can put a stand-in first for one run only.
    std::optional<std::vector<std::string>> environment{};
};

// Runs git with the arguments one by one (no shell), never judging the exit
// code. Errors: the system's when git cannot be started (not found: kind
// no_such_file_or_directory) or its state cannot be asked; kind timed_out,
// "git <first argument> timed out after <bound in whole seconds>s", once the
// bound has passed, with git's process group killed and reaped.
IoResult<GitOutput> git_run_with(std::span<const std::string> args, const GitRunOptions& options);
IoResult<GitOutput> git_run(std::span<const std::string> args, const std::optional<Path>& working_dir,
                            const std::optional<std::string>& input, std::chrono::milliseconds bound);

// git_run with the 30-second bound, where an exit other than 0 is an error of
// kind io_error: "git <arguments joined by blanks> failed (exit Some(<code>)):
// <standard error trimmed>", or "(exit None)" when a signal ended git.
IoResult<GitOutput> git_run_checked(std::span<const std::string> args, const std::optional<Path>& working_dir,
                                    const std::optional<std::string>& input);
// The same with the other options of `options` (its bound is replaced by 30 s).
IoResult<GitOutput> git_run_checked_with(std::span<const std::string> args, GitRunOptions options);

// An exit code of 0.
bool git_succeeded(const GitOutput& output);
// Standard output as UTF-8 (bad sequences replaced by U+FFFD), trimmed of
// white space at both ends.
std::string git_stdout_text(const GitOutput& output);

}  // namespace vyn::store
