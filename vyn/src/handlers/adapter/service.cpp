// `vyn adapter service list|status`: what the daemon's service host reports
// of the adapters' resident services, and the reconcile follow-up of the
// verbs that register, update or deregister an adapter.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/adapter_view.hpp"
#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/cli/handlers/adapter/definitions.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/hubs/servicehost/service_client.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/registry.hpp"

namespace vyn::cli {

namespace {

namespace svc = hubs::servicehost;

std::string_view service_state_words(const svc::ServiceStatus& status) {
    if (status.held) return "held for an update — stopped until the hold releases";
    if (status.supervised) return "running";
    switch (status.latch) {
        case svc::ServiceLatch::GaveUp:
            return "not running: relaunch suppressed after repeated crashes";
        case svc::ServiceLatch::StartupFault:
            return "not running: a configuration fault";
        case svc::ServiceLatch::Unrecognized:
            return "not running: a suppression this vyn does not recognize (newer daemon)";
        case svc::ServiceLatch::None:
            break;
    }
    return "not running";
}

}  // namespace

std::string_view service_outcome_words(svc::ServiceOutcome outcome) {
    switch (outcome) {
        case svc::ServiceOutcome::Started:
            return "started";
        case svc::ServiceOutcome::AlreadyRunning:
            return "already running";
        case svc::ServiceOutcome::Held:
            return "held for an update — starts when the hold releases";
        case svc::ServiceOutcome::BindDeferred:
            return "start = \"bind\" — starts at the adapter's first shell bind";
        case svc::ServiceOutcome::Latched:
            return "relaunch suppressed after repeated crashes — see the daemon log";
        case svc::ServiceOutcome::StartupFault:
            return "NOT started: a configuration fault — see the daemon log";
        case svc::ServiceOutcome::Unrecognized:
            break;
    }
    return "reported an outcome this vyn does not recognize (newer daemon)";
}

std::string service_status_line(const svc::ServiceStatus& status) {
    std::string start = status.start ? fmt::format("start = \"{}\"", *status.start) : "no longer declared";
    std::string line = fmt::format("{}: {} — {}", status.option, start, service_state_words(status));
    if (status.detail) line += fmt::format(" ({})", *status.detail);
    if (status.advisory) line += fmt::format(" · advisory: {}", *status.advisory);
    return line;
}

void report_service_reconcile(proto::Sink& err, const AdapterServiceLink& services,
                              const runtime::manifest::Manifest& manifest, std::string_view name) {
    std::expected<std::vector<svc::OptionOutcome>, wire::IoError> outcomes =
        std::unexpected(wire::IoError::unexpected_eof());
    if (services.reconcile) outcomes = services.reconcile(name);
    if (!manifest.service) return;
    if (!outcomes) {
        (void)proto::emit_line(
            err, fmt::format("ADAPTER_SERVICE_PENDING:{}: service declared, but the daemon is not "
                             "running — it starts at the next daemon boot",
                             name));
        return;
    }
    for (const auto& outcome : *outcomes) {
        if (outcome.detail)
            (void)proto::emit_line(err, fmt::format("ADAPTER_SERVICE:{}: {} ({})", outcome.option,
                                                    service_outcome_words(outcome.outcome), *outcome.detail));
        else
            (void)proto::emit_line(err, fmt::format("ADAPTER_SERVICE:{}: {}", outcome.option,
                                                    service_outcome_words(outcome.outcome)));
    }
}

int adapter_service_command(const AdapterEnv& env, const std::optional<std::string>& option) {
    std::optional<std::string> adapter;
    if (option) adapter = runtime::registry::split_adapter_option(*option).adapter;
    std::expected<std::vector<svc::ServiceStatus>, wire::IoError> statuses =
        std::unexpected(wire::IoError::unexpected_eof());
    if (env.services.status) statuses = env.services.status(adapter);
    if (!statuses) {
        if (statuses.error().kind == wire::IoError::Kind::TimedOut)
            (void)proto::emit_line(*env.err,
                                   "ADAPTER_SERVICE_NO_ANSWER: the daemon did not answer — it may predate "
                                   "this command; restart the daemon to pick up the installed bits");
        else if (env.services.daemon_alive && env.services.daemon_alive())
            (void)proto::emit_line(
                *env.err,
                "ADAPTER_SERVICE_NO_ANSWER: the daemon is running but does not serve this command "
                "— its bits predate it; restart the daemon to pick up the installed bits");
        else
            (void)proto::emit_line(*env.err, "ADAPTER_SERVICE_NO_DAEMON: the daemon is not running");
        return 1;
    }
    std::vector<svc::ServiceStatus> kept;
    const bool names_profile = option && option->find(':') != std::string::npos;
    for (auto& status : *statuses)
        if (!names_profile || status.option == *option) kept.push_back(std::move(status));

    if (env.json) {
        AdapterServiceListJson view;
        for (const auto& status : kept)
            view.services.push_back(svc::service_record_json(status));
        return print_json_document(json_view_document(view), *env.out, *env.err);
    }
    if (option && kept.empty()) {
        (void)proto::emit_line(*env.err,
                               fmt::format("ADAPTER_SERVICE_UNKNOWN:{}: no registered adapter declares a "
                                           "service for this option, and none is supervised",
                                           *option));
        return 1;
    }
    if (!option && kept.empty()) (void)proto::emit_line(*env.out, "no registered adapter declares a service");
    for (const auto& status : kept)
        (void)proto::emit_line(*env.out, service_status_line(status));
    return 0;
}

AdapterServiceLink adapter_service_link_of_process() {
    AdapterServiceLink link;
    auto socket = daemon::service_socket_name();
    if (socket) {
        link.status = [name = *socket](const std::optional<std::string>& adapter) {
            return svc::service_status_call(name, adapter);
        };
        link.reconcile = [name = *socket](std::string_view adapter) {
            return svc::service_reconcile_call(name, adapter);
        };
    }
    link.daemon_alive = [] { return daemon::daemon_probe_alive(); };
    return link;
}

void adapter_service_action::define_list(Command& cmd) {
    constexpr const char* about =
        "List every registered adapter's declared service and its supervision state: the declared start "
        "trigger, whether it is running, whether an update is holding it, and any relaunch suppression with "
        "the captured startup output behind it";
    cmd.about(about).long_about(
        paragraphs(about, {"The daemon is the only source: it holds the child handles. "
                           "With no daemon running there is no answer to give, and "
                           "none is invented."}));
}

void adapter_service_action::define_status(Command& cmd) {
    cmd.arg(positional(&Status::option).required().help(adapter_option_help))
        .about(
            "Report one adapter option's service state (`<adapter>` or `<adapter>:<profile>`). Exit 1 if "
            "nothing declares or supervises it");
}

void adapter_action::define_service(Command& cmd) {
    constexpr const char* about =
        "The adapter's resident service: the background process vyn's daemon supervises on the adapter's "
        "behalf when "
        "its manifest declares a `[service]` section. Read-only — `list` and `status` report what the daemon "
        "is "
        "supervising and never change it";
    define_adapter_service_verbs(cmd).subcommand_required();
    cmd.about(about).long_about(paragraphs(
        about, {"(Distinct from `vyn node`'s \"service\" wording, which means the OS service manager "
                "hosting the vyn daemon itself.)"}));
}

}  // namespace vyn::cli
