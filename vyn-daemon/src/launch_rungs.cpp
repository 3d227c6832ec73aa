#include "vyn/daemon/launch_rungs.hpp"

#include <fmt/format.h>

#include "vyn/daemon/deelevate.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::daemon {

std::string_view rung_word(Rung rung) {
    switch (rung) {
        case Rung::Wmi:
            return "WMI";
        case Rung::Schtasks:
            return "SCHTASKS";
        case Rung::Breakaway:
            return "BREAKAWAY";
        case Rung::InJob:
            return "IN_JOB";
    }
    return "IN_JOB";
}

Ladder launch_ladder_for(std::optional<std::string_view> forced) {
    if (forced) {
        if (*forced == "wmi") return {Rung::Wmi, Rung::Wmi, Rung::Wmi, Rung::Wmi};
        if (*forced == "schtasks") return {Rung::Schtasks, Rung::Schtasks, Rung::Schtasks, Rung::Schtasks};
        if (*forced == "breakaway")
            return {Rung::Breakaway, Rung::Breakaway, Rung::Breakaway, Rung::Breakaway};
        if (*forced == "injob") return {Rung::InJob, Rung::InJob, Rung::InJob, Rung::InJob};
    }
    return {Rung::Wmi, Rung::Schtasks, Rung::Breakaway, Rung::InJob};
}

std::expected<sys::Pid, std::string> launch_via_wmi(const std::filesystem::path&,
                                                    const std::vector<std::string>&) {
    return std::unexpected(std::string("WMI launch: not available on this platform"));
}

std::expected<sys::Pid, std::string> launch_via_schtasks(const std::filesystem::path&,
                                                         const std::vector<std::string>&) {
    return std::unexpected(std::string("schtasks launch: not available on this platform"));
}

std::expected<sys::Pid, std::string> launch_rung(Rung rung, const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
    sys::SpawnSpec spec;
    spec.program = program.string();
    spec.args = args;
    switch (rung) {
        case Rung::Wmi:
            return launch_via_wmi(program, args);
        case Rung::Schtasks:
            return launch_via_schtasks(program, args);
        case Rung::Breakaway: {
            auto pid = sys::spawn_detached(spec);
            if (!pid) return std::unexpected(os_error_text(pid.error()));
            return *pid;
        }
        case Rung::InJob: {
            // A plain child: it stays in the launcher's session and may end
            // with it. Dropping the handle leaves it running.
            auto child = sys::spawn_child(spec);
            if (!child) return std::unexpected(os_error_text(child.error()));
            return child->pid();
        }
    }
    return std::unexpected(std::string("unknown launch rung"));
}

std::expected<LaunchOutcome, std::string> launch_ladder(const Ladder& ladder,
                                                        const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const RungAttempt& attempt) {
    std::string last_error;
    for (Rung rung : ladder) {
        auto pid = attempt(rung, program, args);
        if (pid) return LaunchOutcome{rung, *pid};
        last_error = std::move(pid.error());
    }
    return std::unexpected(std::move(last_error));
}

std::expected<sys::Pid, std::string> launch_via_rungs(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const RungAttempt& attempt) {
    const auto forced = proto::tunable_text("VYN_FORCE_LAUNCH_RUNG");
    auto ladder = launch_ladder_for(forced);
    auto outcome = launch_ladder(ladder, program, args, attempt);
    if (!outcome) return std::unexpected(outcome.error());
    proto::emit_line(fmt::format("DAEMON_LAUNCH_VIA_{}: pid {}", rung_word(outcome->rung), outcome->pid));
    if (auto marker = proto::tunable_text("VYN_LAUNCH_RUNG_MARKER")) {
        // The word alone, no line break; a marker that cannot be written is ignored.
        (void)sys::write_file(*marker, rung_word(outcome->rung), 0600);
    }
    if (outcome->rung == Rung::InJob)
        proto::emit_line(
            "DETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be reaped if the launching "
            "terminal/tab closes)");
    return outcome->pid;
}

std::expected<void, std::string> daemon_launch_detached() {
    auto program = sys::current_executable();
    if (!program) return std::unexpected(os_error_text(program.error()));
    return launch_detached(*program, {"daemon", "run", "--detached"});
}

std::expected<void, std::string> launch_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
    auto deelevated = spawn_deelevated(program, args);
    switch (deelevated.kind) {
        case DeelevatedSpawn::Kind::Started:
            return {};
        case DeelevatedSpawn::Kind::Error:
            return std::unexpected(
                fmt::format("DEELEVATE_FAIL: {} — refusing to start an ELEVATED daemon (it would deny "
                            "unelevated clients); run "
                            "vyn from an unelevated shell",
                            deelevated.error));
        case DeelevatedSpawn::Kind::NothingToDo:
            break;
    }
    if (process_is_elevated())
        proto::emit_line(
            "ELEVATED_DAEMON: no unelevated identity to drop to — daemon inherits the elevated token");
    auto pid = launch_via_rungs(program, args);
    if (!pid) return std::unexpected(pid.error());
    return {};
}

}  // namespace vyn::daemon
