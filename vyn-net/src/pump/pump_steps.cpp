#include <system_error>

#include <fmt/format.h>

#include "vyn/net/pump/pump.hpp"
#include "vyn/store/home.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::net::pump {

namespace {

PumpError step_error_of(const ::vyn::wire::IoError& e) {
    return PumpError{e.text(), e.kind == ::vyn::wire::IoError::Kind::TimedOut};
}

PumpStep inert_step(std::string name, milliseconds period, std::optional<store::Path> trigger) {
    PumpStep step;
    step.name = std::move(name);
    step.period = [period] { return period; };
    if (trigger)
        pump_step_trigger_on(step, *trigger);
    else
        pump_step_untriggered(step);
    step.begin_pass = [](const PumpPass&) {};
    step.run = [](PumpLink&, std::string_view, std::string_view, const PumpPass&)
        -> std::expected<void, PumpError> { return {}; };
    return step;
}

}  // namespace

store::Path PumpPaths::roster_json() const {
    return subnet_json.parent_path() / "roster.json";
}

store::Path PumpPaths::health() const {
    return store::pump_health_path(heartbeat);
}

store::Path PumpPaths::attachment_json() const {
    return subnet_json.parent_path() / "attachment.json";
}

PumpPaths pump_paths_in(const store::Path& home) {
    const store::Path identity = store::identity_dir_in(home);
    const store::Path trust = store::trust_dir_in(home);
    return PumpPaths{
        .endpoint_root = store::endpoint_root_dir_in(home),
        // The context store the sync step pulls into is the one the dispatch
        // serves from: the home's tracked store.
        .context = store::tracked_dir_in(home),
        .notifs_db = identity / "notifs.db",
        .scratch = home / "scratch" / "pump",
        .subnet_json = identity / "subnet.json",
        .visibility_json = identity / "visibility.json",
        .pump_ops_json = identity / "pump-ops.json",
        .releases = store::releases_dir_in(home),
        .release_keys_json = identity / "release-keys.json",
        .sync_pull_now = identity / "sync-pull-now",
        .advertise_now = identity / "advertise-now",
        .peer_addrs_json = identity / "peer-addrs.json",
        .heartbeat = identity / "pump-heartbeat.json",
        .rotation_pending_json = identity / "rotation-pending.json",
        .seals_json = trust / "seals.json",
        .enrollments_json = trust / "enrollments.json",
    };
}

PumpPass pump_pass_take(const PumpPaths& paths) {
    PumpPass pass;
    pass.subnets = store::subnet_store_read(paths.subnet_json);
    pass.attachment = store::attachment_store_load_at(paths.attachment_json());
    for (const auto& subnet : pass.subnets.subnets) pass.subnet_hide_new.emplace_back(subnet.name, subnet.hide_new_endpoints);
    pass.roster = store::roster_store_load_at(paths.roster_json());
    pass.visibility = store::visibility_load_at(paths.visibility_json);
    return pass;
}

std::expected<std::uint64_t, PumpError> PumpLink::next_op_id() {
    auto next = store::epoch_next(ops_);
    if (!next) return std::unexpected(PumpError{"pump op id: " + next.error().text()});
    return *next;
}

std::expected<void, PumpError> PumpLink::send_record(std::string_view bytes) {
    // Bound to this connection, and retired when its send fails: a record
    // left open would hold one of the few streams the peer lets us have open.
    // A timed-out send leaves the connection unusable; its end retires it.
    auto opened = ::vyn::wire::broker_net_stream_open_with_lifetime(client_, conn_id_, std::nullopt,
                                                                    ::vyn::wire::StreamLifetime::ConnectionBound);
    if (!opened) return std::unexpected(step_error_of(opened.error()));
    auto sent = ::vyn::wire::broker_net_stream_send(client_, opened->stream_id, bytes, std::nullopt, true);
    if (!sent) {
        if (sent.error().kind != ::vyn::wire::IoError::Kind::TimedOut)
            (void)::vyn::wire::broker_net_stream_retire(client_, opened->stream_id);
        return std::unexpected(step_error_of(sent.error()));
    }
    auto retired = ::vyn::wire::broker_net_stream_retire(client_, opened->stream_id);
    if (!retired) return std::unexpected(step_error_of(retired.error()));
    return {};
}

std::vector<PumpStep> pump_steps_default(const PumpPaths& paths, const PumpPeriods& periods) {
    std::vector<PumpStep> steps;
    steps.push_back(inert_step("registry", periods.registry, paths.advertise_now));
    steps.push_back(inert_step("notif", periods.notif, std::nullopt));
    steps.push_back(inert_step("seal", periods.notif, std::nullopt));
    steps.push_back(inert_step("sync", periods.sync, paths.sync_pull_now));
    steps.push_back(inert_step("update", periods.update, std::nullopt));
    return steps;
}

bool pump_trigger_consume(const store::Path& trigger) {
    std::error_code ec;
    return std::filesystem::remove(trigger, ec) && !ec;
}

void pump_step_trigger_on(PumpStep& step, const store::Path& trigger) {
    step.trigger_pending = [trigger] { return pump_trigger_consume(trigger); };
    step.trigger_file = trigger;
    step.triggerable = true;
}

void pump_step_untriggered(PumpStep& step) {
    step.trigger_pending = [] { return false; };
    step.trigger_file.reset();
    step.triggerable = false;
}

bool pump_step_is_due(std::optional<PumpSteady::time_point> last_run, bool triggered, PumpSteady::time_point now,
                      milliseconds period) {
    if (triggered || !last_run) return true;
    const auto since = now > *last_run ? now - *last_run : PumpSteady::duration::zero();
    return since >= period;
}

}  // namespace vyn::net::pump
