#include "vyn/runtime/exec/bounded_run.hpp"

#include <utility>

#include "vyn/runtime/exec/program_path.hpp"
#include "vyn/sys/bounded_capture.hpp"

namespace vyn::runtime {

bool output_succeeded(const RoleOutput& output) {
    return output.exit_code == 0;
}

TemplateVars message_template_vars(const TemplateVars& vars) {
    TemplateVars shown = vars;
    // A filled value is never expanded again, so the placeholder's own text
    // stands in for the credential.
    if (auto it = shown.find("link_token"); it != shown.end()) it->second = "{link_token}";
    return shown;
}

std::expected<RoleOutput, RuntimeError> wait_bounded(sys::PipedProcess child, std::chrono::nanoseconds budget,
                                                     std::string_view command, std::string input) {
    auto run = sys::wait_captured(std::move(child), std::move(input), budget);
    if (!run) return std::unexpected(RuntimeError::spawn(run.error().message()));
    if (run->end == sys::BoundedCapture::End::TimedOut)
        return std::unexpected(RuntimeError::timeout(std::string(command), budget));
    return RoleOutput{std::move(run->out), std::move(run->err), run->status.exit_code};
}

std::expected<RoleOutput, RuntimeError> run_command_template(
    std::string_view command_template, const TemplateVars& vars, std::chrono::nanoseconds budget,
    std::optional<std::string> input, const std::optional<std::filesystem::path>& install_dir) {
    auto argv = expand_command_argv(command_template, vars);
    if (!argv) return std::unexpected(argv.error());
    if (argv->empty()) return std::unexpected(RuntimeError::empty_command());

    std::string command;
    if (auto shown = expand_command_argv(command_template, message_template_vars(vars))) {
        for (const auto& word : *shown) {
            if (!command.empty()) command += ' ';
            command += word;
        }
    }

    sys::SpawnSpec spec;
    spec.program = install_dir ? resolve_program_path((*argv)[0], *install_dir) : std::move((*argv)[0]);
    spec.args.assign(std::make_move_iterator(argv->begin() + 1), std::make_move_iterator(argv->end()));
    auto child = sys::spawn_piped_process(std::move(spec), input.has_value());
    if (!child) return std::unexpected(RuntimeError::spawn(child.error().message()));
    return wait_bounded(std::move(*child), budget, command, std::move(input).value_or(std::string()));
}

std::expected<RoleOutput, RuntimeError> run_command_template_plain(std::string_view command_template,
                                                                   const TemplateVars& vars,
                                                                   std::chrono::nanoseconds budget,
                                                                   std::optional<std::string> input) {
    return run_command_template(command_template, vars, budget, std::move(input), std::nullopt);
}

}  // namespace vyn::runtime
