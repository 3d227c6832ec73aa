// Runs the built `vyn` binary with arguments and collects what it printed
// and how it ended. The child's stdout can be handed a pipe whose reader is
// already gone, to see how the binary treats a closed pipe.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vyn/testing/child_output.hpp"

extern char** environ;

namespace vyn::test {

struct Run {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Starts `program` (the built binary unless named) with `args` and the given
// stream actions, which it consumes; returns posix_spawn's result.
inline int spawn_binary(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions,
                        pid_t& pid, const char* program = VYN_BINARY) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid, program, actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(actions);
    return rc;
}

// `input` is what the child reads on standard input (none: /dev/null).
inline Run run_program_input(const char* program, const std::vector<std::string>& args,
                             const std::string* input, bool close_stdout_reader = false) {
    int out[2], err[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    if (input && ::pipe2(in, O_CLOEXEC) != 0) return {};
    if (close_stdout_reader) ::close(out[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = spawn_binary(args, &actions, pid, program);
    ::close(out[1]);
    ::close(err[1]);
    if (input) ::close(in[0]);
    test_support::CaptureRequest request;
    if (!close_stdout_reader) request.outputs.push_back(out[0]);
    request.outputs.push_back(err[0]);
    if (input) {
        request.input = in[1];
        if (rc == 0) request.input_text = *input;
    }
    if (rc == 0) request.children.push_back(pid);
    auto got = test_support::capture_output(request);
    Run run;
    if (rc != 0) return run;
    if (!close_stdout_reader) run.out = std::move(got.outputs.front());
    run.err = std::move(got.outputs.back());
    run.exit_code = got.exit_codes.front();
    return run;
}

inline Run run_vyn_input(const std::vector<std::string>& args, const std::string* input,
                         bool close_stdout_reader = false) {
    return run_program_input(VYN_BINARY, args, input, close_stdout_reader);
}

inline Run run_vyn(const std::vector<std::string>& args, bool close_stdout_reader = false) {
    return run_vyn_input(args, nullptr, close_stdout_reader);
}

// `vyn node start`, given more than one start window. On a loaded machine the
// daemon of a sanitized build can answer later than one window; a later start
// then finds it running (or launches one that takes the home if it died).
inline Run start_node() {
    Run started;
    for (int attempt = 0; attempt < 4; ++attempt) {
        started = run_vyn({"node", "start"});
        if (started.exit_code == 0 || started.err.find("within the start window") == std::string::npos) break;
    }
    return started;
}

// "echo <input> | vyn <args>".
inline Run run_vyn_with(const std::string& input, const std::vector<std::string>& args) {
    return run_vyn_input(args, &input);
}

// Starts the binary in the background with its streams on files (standard
// input from `in`, or /dev/null); the caller waits for it or ends it.
inline pid_t spawn_vyn(const std::vector<std::string>& args, const std::string& out_path,
                       const std::string& err_path, const std::string& in_path = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = spawn_binary(args, &actions, pid);
    return rc == 0 ? pid : -1;
}

// The exit code of a spawned child (128 + signal when a signal ended it).
inline int wait_vyn(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vyn::test
