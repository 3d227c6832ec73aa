// Program entry: every role of the executable starts here and runs its
// command line on the command thread.
#include <string>
#include <vector>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/program/dispatch.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    vyn::cli::program_main([&args] {
        return vyn::cli::dispatch_command(args, vyn::cli::run_builtin_command, vyn::cli::styled_for_stdout);
    });
}
