#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "vyn/brain/shellwake/shell_wake.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/exec/program_path.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::brain::shellwake {

namespace {

constexpr std::uint32_t waker_backoff_slice_ms = 50;

// The shell's directory; none for an owner or shell name that breaks the
// path rules (they come from directory listings, so this is a guard).
std::optional<std::filesystem::path> waker_shell_dir(const ShellWakeEnv& env, std::string_view owner,
                                                     std::string_view shell) {
    auto dir = store::shell_entry_path(env.endpoint_root, owner, shell);
    if (!dir) return std::nullopt;
    return *dir;
}

void waker_give_up_mark(const std::optional<std::filesystem::path>& dir) {
    if (dir) (void)sys::write_file(*dir / "waker.gaveup", "", 0600);
}

// Sleeps `ms` in slices, looking at the flag before each; false when it was set.
bool waker_backoff_sleep(std::uint64_t ms, const std::atomic<bool>& stop) {
    while (ms > 0) {
        if (stop.load()) return false;
        const auto slice = std::min<std::uint64_t>(ms, waker_backoff_slice_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        ms -= slice;
    }
    return !stop.load();
}

}  // namespace

void shell_wake_emit(const ShellWakeEnv& env, std::string_view line) {
    if (env.emit)
        env.emit(line);
    else
        (void)proto::emit_line(line);
}

std::uint64_t waker_backoff_delay(const WakerBackoff& backoff, std::uint32_t n) {
    if (n == 0) return 0;
    const std::uint32_t shift = std::min<std::uint32_t>(n - 1, 20);
    const std::uint64_t factor = std::uint64_t{1} << shift;
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t product = backoff.base_ms > most / factor ? most : backoff.base_ms * factor;
    return std::min(product, backoff.cap_ms);
}

std::expected<std::vector<std::string>, std::string> waker_command_build(
    const ShellWakeEnv& env, std::string_view shell, std::string_view adapter_name,
    const std::optional<std::filesystem::path>& adapter_dir, std::string_view wake_command) {
    runtime::TemplateVars vars;
    vars.insert_or_assign("id", std::string(shell));
    vars.insert_or_assign("adapter_name", std::string(adapter_name));
    // Minted for this waker alone: it matches no shell's link.token and is kept nowhere.
    vars.insert_or_assign("link_token", env.link_token_mint ? env.link_token_mint() : std::string());
    runtime::template_vars_set_adapter(vars, adapter_dir, std::nullopt);
    auto words = runtime::expand_command_argv(wake_command, vars);
    if (!words) return std::unexpected(words.error().text());
    if (words->empty()) return std::unexpected(std::string("empty wake_command"));
    if (adapter_dir) words->front() = runtime::resolve_program_path(words->front(), *adapter_dir);
    return std::move(*words);
}

void waker_run(const ShellWakeEnv& env, const WakerArgs& args, const std::atomic<bool>& stop) {
    if (args.argv.empty()) {
        shell_wake_emit(env, fmt::format("WAKER_EMPTY:{}/{}: empty wake_command", args.owner, args.shell));
        return;
    }
    const auto dir = waker_shell_dir(env, args.owner, args.shell);
    std::uint32_t crashes = 0;
    for (;;) {
        if (stop.load()) return;
        sys::SpawnSpec launch;
        launch.program = args.argv.front();
        launch.args.assign(args.argv.begin() + 1, args.argv.end());
        // Standard streams on the null device, and a session of its own: the
        // waker has no terminal and leads the group a tree kill ends.
        launch.group = sys::SpawnGroup::NewSession;
        auto child = sys::spawn_child(launch);
        if (!child) {
            shell_wake_emit(env, fmt::format("WAKER_SPAWN_FAIL:{}/{}: {} (giving up)", args.owner, args.shell,
                                             child.error().message()));
            waker_give_up_mark(dir);
            return;
        }
        if (dir && env.waker_pid_write) env.waker_pid_write(*dir, child->pid());
        auto status = child->wait_status(0xFFFFFFFFu);
        if (dir) (void)sys::remove_file(*dir / "waker.pid");
        if (stop.load()) return;

        if (status && *status && (*status)->exit_code == waker_revive_exit) {
            auto revived = shell_owner_revive(env, args.owner, args.shell, args.adapter_name, args.section);
            if (revived)
                shell_wake_emit(env, fmt::format("SHELL_WAKE:{}/{}: {}", args.owner, args.shell, *revived));
            else
                shell_wake_emit(env,
                                fmt::format("SHELL_WAKE_FAIL:{}/{}: {}", args.owner, args.shell, revived.error()));
            return;
        }
        // Any other end counts: another code (0 included), a signal, a failed wait.
        ++crashes;
        if (crashes < env.backoff.max_attempts) {
            if (!waker_backoff_sleep(waker_backoff_delay(env.backoff, crashes), stop)) return;
            continue;
        }
        shell_wake_emit(env, fmt::format("WAKER_GAVE_UP:{}/{}: {} consecutive crash-exits (cleared by the next "
                                         "relink/launch)",
                                         args.owner, args.shell, crashes));
        waker_give_up_mark(dir);
        return;
    }
}

}  // namespace vyn::brain::shellwake
