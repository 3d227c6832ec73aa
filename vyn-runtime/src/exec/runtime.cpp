#include "vyn/runtime/exec/runtime.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/exec/program_path.hpp"
#include "vyn/runtime/exec/session_env.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/bounded_capture.hpp"
#include "vyn/sys/pty.hpp"

namespace vyn::runtime {

namespace {

std::string_view env_entry_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// Variable names compare exactly: on this platform PATH and Path are two
// variables.
void env_unset(std::vector<std::string>& env, std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) { return env_entry_name(entry) == name; });
}

void env_set(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    env_unset(env, name);
    env.push_back(fmt::format("{}={}", name, value));
}

std::vector<std::string> role_environment(const Runtime& runtime, const manifest::SessionRole& role) {
    std::vector<std::string> env = sys::environment_entries();
    for (const auto& name : role.env_remove)
        env_unset(env, name);
    for (const auto& [name, value] : runtime.env)
        env_set(env, name, value);
    if (role.recursion_guard_env) env_set(env, *role.recursion_guard_env, "1");
    for (std::string_view name : SESSION_IDENTITY_VARS)
        env_unset(env, name);
    return env;
}

std::expected<std::optional<std::filesystem::path>, RuntimeError> role_working_dir(
    const Runtime& runtime, const manifest::SessionRole& role, const TemplateVars& vars) {
    if (runtime.endpoint_id && proto::is_engine_room_id(*runtime.endpoint_id)) {
        auto dir = store::engine_room_cwd_dir();
        // Without a home there is no sequestered directory, and the engine room
        // must never start anywhere else.
        if (!dir) return std::unexpected(RuntimeError::spawn(dir.error().text()));
        if (role.cwd)
            (void)proto::emit_line(
                fmt::format("ER_CWD_FORCED: manifest role cwd {} IGNORED for the engine room — it always "
                            "launches from its "
                            "own sequestered dir {}",
                            *role.cwd, proto::lossy_utf8(dir->native())));
        return std::optional<std::filesystem::path>(std::move(*dir));
    }
    if (!role.cwd) return runtime.cwd;
    auto expanded = expand_template_word(*role.cwd, vars);
    if (!expanded) return std::unexpected(expanded.error());
    return std::optional<std::filesystem::path>(std::move(*expanded));
}

sys::SpawnSpec role_spawn_spec(RoleCommand command) {
    sys::SpawnSpec spec;
    spec.program = std::move(command.program);
    spec.args = std::move(command.args);
    spec.environment = std::move(command.environment);
    spec.working_dir = std::move(command.working_dir);
    // Its own group: whoever ends up owning the process can end what it started.
    spec.group = sys::SpawnGroup::OwnGroup;
    return spec;
}

std::expected<RoleCommand, RuntimeError> prepare_role(const Runtime& runtime, std::string_view name,
                                                      const TemplateVars& vars) {
    auto role = runtime_role(runtime, name);
    if (!role) return std::unexpected(role.error());
    return build_role_command(runtime, role->get(), vars);
}

}  // namespace

Runtime runtime_new(manifest::Manifest manifest) {
    return Runtime(std::move(manifest));
}

Runtime runtime_new_with_home(manifest::Manifest manifest, std::string_view install_dir) {
    Runtime runtime(std::move(manifest));
    runtime.adapter_dir = std::filesystem::path(install_dir);
    return runtime;
}

Runtime runtime_with_cwd(Runtime runtime, std::filesystem::path cwd) {
    runtime.cwd = std::move(cwd);
    return runtime;
}

Runtime runtime_with_env(Runtime runtime, std::map<std::string, std::string, std::less<>> env) {
    runtime.env = std::move(env);
    return runtime;
}

Runtime runtime_with_endpoint_id(Runtime runtime, std::string endpoint_id) {
    runtime.endpoint_id = std::move(endpoint_id);
    return runtime;
}

std::expected<std::reference_wrapper<const manifest::SessionRole>, RuntimeError> runtime_role(
    const Runtime& runtime, std::string_view name) {
    for (const auto& named : manifest::session_roles(runtime.manifest.session))
        if (named.name == name) return std::cref(named.role);
    return std::unexpected(RuntimeError::no_role(std::string(name)));
}

std::expected<RoleCommand, RuntimeError> build_role_command(const Runtime& runtime,
                                                            const manifest::SessionRole& role,
                                                            const TemplateVars& vars) {
    RoleCommand command;
    command.vars = vars;
    template_vars_set_adapter(command.vars, runtime.adapter_dir, std::nullopt);

    auto argv = expand_command_argv(role.command, command.vars);
    if (!argv) return std::unexpected(argv.error());
    if (argv->empty()) return std::unexpected(RuntimeError::empty_command());
    command.program =
        runtime.adapter_dir ? resolve_program_path((*argv)[0], *runtime.adapter_dir) : std::move((*argv)[0]);
    command.args.assign(std::make_move_iterator(argv->begin() + 1), std::make_move_iterator(argv->end()));

    auto dir = role_working_dir(runtime, role, command.vars);
    if (!dir) return std::unexpected(dir.error());
    command.working_dir = std::move(*dir);

    command.environment = role_environment(runtime, role);
    return command;
}

std::expected<sys::Pid, RuntimeError> Runtime::spawn_role(std::string_view role,
                                                          const TemplateVars& vars) const {
    auto spawned = spawn_role_detached(role, vars);
    if (!spawned) return std::unexpected(spawned.error());
    // Dropping the handle leaves the process running; it is reaped on its own
    // when it ends, by a waiter for this one process (never a wait for any
    // child, which would take statuses from bounded runs).
    return spawned->pid;
}

std::expected<SpawnedRole, RuntimeError> Runtime::spawn_role_detached(std::string_view role,
                                                                      const TemplateVars& vars) const {
    auto command = prepare_role(*this, role, vars);
    if (!command) return std::unexpected(command.error());
    auto child = sys::spawn_child(role_spawn_spec(std::move(*command)));
    if (!child) return std::unexpected(RuntimeError::spawn(child.error().message()));
    const sys::Pid pid = child->pid();
    return SpawnedRole{std::move(*child), pid};
}

std::expected<RoleOutput, RuntimeError> Runtime::run_role_bounded(std::string_view role,
                                                                  const TemplateVars& vars,
                                                                  std::chrono::nanoseconds budget,
                                                                  std::optional<std::string> input) const {
    auto found = runtime_role(*this, role);
    if (!found) return std::unexpected(found.error());
    auto command = build_role_command(*this, found->get(), vars);
    if (!command) return std::unexpected(command.error());
    auto shown = expand_template_word(found->get().command, message_template_vars(command->vars));
    if (!shown) return std::unexpected(shown.error());
    auto child = sys::spawn_piped_process(role_spawn_spec(std::move(*command)), input.has_value());
    if (!child) return std::unexpected(RuntimeError::spawn(child.error().message()));
    return wait_bounded(std::move(*child), budget, *shown, std::move(input).value_or(std::string()));
}

}  // namespace vyn::runtime
