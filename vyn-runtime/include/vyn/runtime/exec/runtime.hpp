#pragma once
// One adapter's manifest prepared for running its `[session.<role>]` commands,
// and the interface through which the daemon, the brain and the api verbs run
// them. A role's process never inherits the caller's session identity, and the
// engine room always starts in its own directory.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/exec/runtime_error.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::runtime {

// A role process handed to the caller, who owns it from then on.
struct SpawnedRole {
    sys::ChildProcess child;
    sys::Pid pid = 0;
};

// How other subsystems run an adapter's roles; they hold it by reference.
class RoleRunner {
  public:
    virtual ~RoleRunner() = default;

    // Starts the role with all three standard streams on the null device and
    // lets it run on by itself (it is reaped when it ends, never killed).
    virtual std::expected<sys::Pid, RuntimeError> spawn_role(std::string_view role,
                                                             const TemplateVars& vars) const = 0;
    virtual std::expected<SpawnedRole, RuntimeError> spawn_role_detached(std::string_view role,
                                                                         const TemplateVars& vars) const = 0;
    // Runs the role to its exit within `budget` (see wait_bounded), writing
    // `input` to its standard input when given.
    virtual std::expected<RoleOutput, RuntimeError> run_role_bounded(
        std::string_view role, const TemplateVars& vars, std::chrono::nanoseconds budget,
        std::optional<std::string> input) const = 0;
    std::expected<RoleOutput, RuntimeError> run_role(std::string_view role, const TemplateVars& vars,
                                                     std::chrono::nanoseconds budget) const {
        return run_role_bounded(role, vars, budget, std::nullopt);
    }

  protected:
    RoleRunner() = default;
    RoleRunner(const RoleRunner&) = default;
    RoleRunner& operator=(const RoleRunner&) = default;
};

// A value: built by runtime_new / runtime_new_with_home, adjusted by the
// runtime_with_* functions, then only read, so one runtime serves any number
// of threads.
struct Runtime final : RoleRunner {
    manifest::Manifest manifest;
    // Program tokens of role commands resolve against it; the default of `{adapter_dir}`.
    std::optional<std::filesystem::path> adapter_dir;
    std::optional<std::filesystem::path> cwd;  // for a role that declares none
    std::optional<std::string> endpoint_id;
    // The captured `[env]` variables of direction `read`, set on every role.
    std::map<std::string, std::string, std::less<>> env;

    explicit Runtime(manifest::Manifest m) : manifest(std::move(m)) {}

    std::expected<sys::Pid, RuntimeError> spawn_role(std::string_view role,
                                                     const TemplateVars& vars) const override;
    std::expected<SpawnedRole, RuntimeError> spawn_role_detached(std::string_view role,
                                                                 const TemplateVars& vars) const override;
    std::expected<RoleOutput, RuntimeError> run_role_bounded(std::string_view role, const TemplateVars& vars,
                                                             std::chrono::nanoseconds budget,
                                                             std::optional<std::string> input) const override;
};

Runtime runtime_new(manifest::Manifest manifest);
Runtime runtime_new_with_home(manifest::Manifest manifest, std::string_view install_dir);
Runtime runtime_with_cwd(Runtime runtime, std::filesystem::path cwd);
Runtime runtime_with_env(Runtime runtime, std::map<std::string, std::string, std::less<>> env);
Runtime runtime_with_endpoint_id(Runtime runtime, std::string endpoint_id);

// The declared role of that exact name, or NoRole.
std::expected<std::reference_wrapper<const manifest::SessionRole>, RuntimeError> runtime_role(
    const Runtime& runtime, std::string_view name);

// A role's process, ready to start.
struct RoleCommand {
    std::string program;
    std::vector<std::string> args;
    // Absent: the caller's working directory.
    std::optional<std::filesystem::path> working_dir;
    // The whole environment, "NAME=value": the caller's, less the role's
    // `env_remove`, plus the runtime's `env` and the recursion guard, less the
    // session identity variables (later steps win).
    std::vector<std::string> environment;
    // The variables the command was filled with (`adapter_dir` defaulted).
    TemplateVars vars;
};

// Fills the role's command and decides its program, directory and
// environment. With the engine room's endpoint id the directory is always the
// engine room's own, and a role `cwd` it overrides is named on standard error
// in one ER_CWD_FORCED line.
std::expected<RoleCommand, RuntimeError> build_role_command(const Runtime& runtime,
                                                            const manifest::SessionRole& role,
                                                            const TemplateVars& vars);

}  // namespace vyn::runtime
