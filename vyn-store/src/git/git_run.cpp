/*
 * Runs the git program as a child process with a controlled environment, a time limit and captured
 * output. git_run_with does the work: it builds the environment, finds git in that environment's
 * PATH, spawns it and waits. A non-zero exit is ordinary output there, while the checked variants
 * turn it into an error that quotes the command and its stderr. The remaining functions are thin
 * wrappers or read the result.
 */
#include "vyn/store/git/git_run.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vyn/proto/utf8.hpp"
#include "vyn/sys/bounded_capture.hpp"
#include "vyn/sys/pty.hpp"

namespace vyn::store {
namespace {

// Git reads these to locate or alter a particular repository. Inherited from a surrounding git
// process, such as a hook, GIT_DIR would override the working directory the caller asked for, so
// git_environment drops them.
constexpr std::array<std::string_view, 16> git_repo_local_vars = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

// The names git_environment sets itself. Inherited entries are removed first, so each appears once
// with the fixed value.
constexpr std::array<std::string_view, 5> git_fixed_names = {
    "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_TERMINAL_PROMPT",
};

// Without '=' find gives npos, and the whole entry is taken as the name.
std::string_view git_env_entry_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// Searches from the back, so the last of several duplicates wins. The result is a view into env
// and is valid only as long as that vector's strings are.
std::string_view git_env_value(const std::vector<std::string>& env, std::string_view name) {
    for (auto it = env.rbegin(); it != env.rend(); ++it)
        if (git_env_entry_name(*it) == name) return std::string_view(*it).substr(name.size() + 1);
    return {};
}

// The cast drops fractions of a second: a bound of 1500 ms reads as "1s".
std::string git_timed_out_text(std::span<const std::string> args, std::chrono::milliseconds bound) {
    return fmt::format("git {} timed out after {}s", args.empty() ? std::string() : args.front(),
                       std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

}  // namespace

std::span<const std::string_view> git_local_env_vars() {
    return git_repo_local_vars;
}

std::vector<std::string> git_environment(const std::vector<std::string>& inherited) {
    std::vector<std::string> env;
    env.reserve(inherited.size() + git_fixed_names.size());
    const auto named_in = [](auto& names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const auto& entry : inherited) {
        const auto name = git_env_entry_name(entry);
        if (named_in(git_repo_local_vars, name) || named_in(git_fixed_names, name)) continue;
        env.push_back(entry);
    }
    env.push_back("GIT_AUTHOR_NAME=vyn-core");
    env.push_back(fmt::format("GIT_AUTHOR_EMAIL={}", git_author_email));
    env.push_back("GIT_COMMITTER_NAME=vyn-core");
    env.push_back(fmt::format("GIT_COMMITTER_EMAIL={}", git_author_email));
    // Git then fails when it needs credentials instead of asking on a terminal, which would hold
    // the run until the time limit.
    env.push_back("GIT_TERMINAL_PROMPT=0");
    return env;
}

// Fails when git cannot be found, started or waited for, or when it runs past the bound. Callers
// have to look at the exit code themselves, for example with git_succeeded.
IoResult<GitOutput> git_run_with(std::span<const std::string> args, const GitRunOptions& options) {
    auto env = git_environment(options.environment ? *options.environment : sys::environment_entries());
    // Looked up in the PATH git itself will see, so a caller's environment
    // decides which git runs.
    std::error_code cwd_error;
    auto base_dir = std::filesystem::current_path(cwd_error);
    if (cwd_error) base_dir = "/";
    // This view points into env, so the program lookup must come before env is moved into the
    // spawn spec below.
    const auto path_var = git_env_value(env, "PATH");
    // An unset PATH and an empty one both arrive here as an empty view and get the same default
    // folders.
    auto program =
        sys::find_program("git", path_var.empty() ? "/usr/local/bin:/usr/bin:/bin" : path_var, base_dir);
    if (!program) return std::unexpected(IoError::system(program.error()));

    sys::SpawnSpec spec;
    spec.program = program->string();
    spec.args.assign(args.begin(), args.end());
    spec.environment = std::move(env);
    spec.working_dir = options.working_dir;
    // The flag tells whether input was given at all, so an empty string still counts as input
    // while nullopt does not.
    auto child = sys::spawn_piped_process(std::move(spec), options.input.has_value());
    if (!child) return std::unexpected(IoError::system(child.error()));
    auto run = sys::wait_captured(std::move(*child), options.input.value_or(std::string()), options.bound,
                                  options.poll);
    if (!run) return std::unexpected(IoError::system(run.error()));
    if (run->end == sys::BoundedCapture::End::TimedOut)
        return std::unexpected(
            IoError::with_text(std::errc::timed_out, git_timed_out_text(args, options.bound)));
    GitOutput output;
    output.stdout_bytes = std::move(run->out);
    // Stderr that is not valid UTF-8 is left out as a whole; stdout is kept as raw bytes whatever
    // it holds.
    if (proto::is_valid_utf8(run->err)) output.stderr_text = std::move(run->err);
    output.code = run->status.exit_code;
    return output;
}

IoResult<GitOutput> git_run(std::span<const std::string> args, const std::optional<Path>& working_dir,
                            const std::optional<std::string>& input, std::chrono::milliseconds bound) {
    return git_run_with(args, GitRunOptions{.working_dir = working_dir, .input = input, .bound = bound});
}

IoResult<GitOutput> git_run_checked_with(std::span<const std::string> args, GitRunOptions options) {
    // Replaces whatever bound the caller put in options. They are taken by value, so the caller's
    // copy keeps its own.
    options.bound = git_checked_bound;
    auto output = git_run_with(args, options);
    // Passes on both a failure to run and a success; only a completed run with a bad exit goes on
    // to the message.
    if (!output || git_succeeded(*output)) return output;
    std::string joined;
    for (const auto& a : args) {
        if (!joined.empty()) joined += ' ';
        joined += a;
    }
    // An exit code of 128 is shown as "Some(128)", and a run that ended without a code as "None".
    const std::string code = output->code ? fmt::format("Some({})", *output->code) : std::string("None");
    return std::unexpected(IoError::with_text(
        std::errc::io_error, fmt::format("git {} failed (exit {}): {}", joined, code,
                                         proto::trim_unicode_white_space(output->stderr_text))));
}

IoResult<GitOutput> git_run_checked(std::span<const std::string> args, const std::optional<Path>& working_dir,
                                    const std::optional<std::string>& input) {
    return git_run_checked_with(args, GitRunOptions{.working_dir = working_dir, .input = input});
}

bool git_succeeded(const GitOutput& output) {
    // A run without an exit code counts as failed.
    return output.code && *output.code == 0;
}

// Meant for textual output: bytes that are not UTF-8 are replaced and surrounding white space is
// lost. Use stdout_bytes where exact bytes matter.
std::string git_stdout_text(const GitOutput& output) {
    return std::string(proto::trim_unicode_white_space(proto::lossy_utf8(output.stdout_bytes)));
}

}  // namespace vyn::store
