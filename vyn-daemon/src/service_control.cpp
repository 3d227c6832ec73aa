#include "vyn/daemon/service_control.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "vyn/daemon/deelevate.hpp"

namespace vyn::daemon {
namespace {

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

class SystemdUserService final : public ServiceControl {
  public:
    explicit SystemdUserService(CommandRunner runner) : runner_(std::move(runner)) {}

    bool installed() override {
        auto run = systemctl({"show", "--property=LoadState", "--value"});
        return run && run->exit_code == 0 && trim(run->out) == "loaded";
    }

    bool active() override { return succeeds({"is-active", "--quiet"}); }

    std::expected<void, std::string> start() override { return change("start"); }
    std::expected<void, std::string> stop() override { return change("stop"); }

    std::string kind() override { return "systemd"; }

    std::optional<std::string> note() override {
        if (!succeeds({"is-enabled", "--quiet"})) return std::nullopt;
        std::optional<std::string> action;
        if (auto run = systemctl({"cat"}); run && run->exit_code == 0)
            action = logon_task_action_from_unit(run->out);
        return logon_task_note(action);
    }

  private:
    std::expected<sys::CapturedRun, std::error_code> systemctl(std::vector<std::string> verb) {
        std::vector<std::string> args = {"--user"};
        args.insert(args.end(), verb.begin(), verb.end());
        args.emplace_back(daemon_unit_name);
        return runner_("systemctl", args);
    }

    bool succeeds(std::vector<std::string> verb) {
        auto run = systemctl(std::move(verb));
        return run && run->exit_code == 0;
    }

    std::expected<void, std::string> change(const std::string& verb) {
        auto run = systemctl({verb});
        if (!run) return std::unexpected(fmt::format("systemctl: {}", os_error_text(run.error())));
        if (run->exit_code != 0)
            return std::unexpected(
                fmt::format("systemctl --user {} {} failed: {}", verb, daemon_unit_name, trim(run->err)));
        return {};
    }

    CommandRunner runner_;
};

}  // namespace

std::unique_ptr<ServiceControl> service_control_new(CommandRunner runner) {
    return std::make_unique<SystemdUserService>(std::move(runner));
}

std::optional<std::string> logon_task_action_from_unit(std::string_view unit_text) {
    constexpr std::string_view prefix = "ExecStart=";
    while (!unit_text.empty()) {
        auto eol = unit_text.find('\n');
        auto line = trim(unit_text.substr(0, eol));
        if (line.starts_with(prefix)) return trim(std::string_view(line).substr(prefix.size()));
        if (eol == std::string_view::npos) break;
        unit_text.remove_prefix(eol + 1);
    }
    return std::nullopt;
}

bool logon_task_action_is_stale(std::string_view action) {
    auto lower = lower_ascii(action);
    return lower.find("daemon run") != std::string::npos && lower.find("--detached") == std::string::npos &&
           lower.find("daemon start") == std::string::npos;
}

std::string logon_task_note(const std::optional<std::string>& action) {
    std::string note = "at-logon task 'vyn-core daemon' registered (auto-starts at logon)";
    if (action && logon_task_action_is_stale(*action))
        note += fmt::format(
            "\n  WARNING stale at-logon action `{}` (bare `daemon run`, no `--detached`) — a legacy "
            "registration. "
            "Re-register via the current installer (or `vyn node start`). Harmless (the daemon "
            "self-protects) but "
            "re-register to clear.",
            *action);
    return note;
}

DaemonStartRoute daemon_start_route(bool daemon_running, bool service_installed) {
    if (daemon_running) return DaemonStartRoute::AlreadyRunning;
    return service_installed ? DaemonStartRoute::ViaService : DaemonStartRoute::Manual;
}

StopRoute stop_route(bool daemon_alive, bool service_installed, bool service_active) {
    if (service_installed && service_active) return StopRoute::Service;
    return daemon_alive ? StopRoute::SeedSocket : StopRoute::Nothing;
}

}  // namespace vyn::daemon
