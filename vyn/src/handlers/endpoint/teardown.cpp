#include "vyn/cli/handlers/endpoint/teardown.hpp"

#include <fmt/format.h>

#include <thread>

#include "vyn/cli/brokerlink/broker_session.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli {

namespace {

enum class RecordSays { Hosted, NotHosted, Nothing };

RecordSays teardown_record(std::string_view id) {
    auto dir = store::endpoint_dir(id);
    if (!dir) return RecordSays::Nothing;
    // Read loosely: a record that a stricter reader would refuse must not hide
    // a live hosted session and let the caller stamp it down.
    auto facts = store::info_facts_read(*dir);
    if (!facts) return RecordSays::Nothing;
    // A session the daemon started is "unbound" until its harness binds and
    // marks it controllable; one that never binds (hung at start) is still a
    // running session of the broker's.
    return facts->controllable.value_or(false) || facts->status == "unbound" ? RecordSays::Hosted
                                                                             : RecordSays::NotHosted;
}

KillOutcome teardown_final(std::optional<std::uint32_t> root_pid) {
    if (root_pid && root_process_gone(*root_pid)) return KillOutcome::stale_row(*root_pid);
    return KillOutcome::survived(root_pid);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> stop_outcome_pid(const KillOutcome& outcome) {
    if (!outcome.is_survived()) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(outcome.tag), outcome.root_pid};
}

bool stop_outcome_without_pid(const KillOutcome& outcome) {
    return !outcome.is_survived();
}

bool root_process_gone(std::uint32_t pid) {
    if (!sys::pid_in_range(pid)) return false;
    if (sys::process_snapshot().empty()) return false;
    return !sys::pid_alive(pid);
}

KillOutcome kill_hosted_subtree(std::string_view id, std::chrono::milliseconds bound, std::chrono::milliseconds poll) {
    // A record that says the endpoint is not hosted (a ready agent's) is
    // believed, and the broker is not asked. No record at all says nothing: a
    // startup default brought up before its record is written, or a record
    // renamed or purged away under a running session, leaves only the broker's
    // list to tell whether there is a session to end.
    const RecordSays record = teardown_record(id);
    if (record == RecordSays::NotHosted) return KillOutcome::of(KillTag::NotHosted);
    const KillTag absent = record == RecordSays::Hosted ? KillTag::NoBrokerSession : KillTag::NotHosted;
    auto client = connect_broker_client();
    if (!client) return KillOutcome::of(absent);
    auto row = broker_session_info(*client, id);
    if (!row) return KillOutcome::of(absent);
    const std::optional<std::uint32_t> root_pid = row->pid;

    if (!wire::broker_session_teardown(*client, row->session_id, std::string(id))) return teardown_final(root_pid);

    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(poll);
        auto listed = broker_session_id_of(*client, id);
        if (!listed) {
            auto again = connect_broker_client();
            if (!again) break;
            *client = std::move(*again);
            listed = broker_session_id_of(*client, id);
            // Only a list that was read can say the session left.
            if (!listed) continue;
        }
        if (!*listed) return KillOutcome::of(KillTag::Gone);
    }
    return teardown_final(root_pid);
}

std::string describe_scoped_kill(std::string_view verb, std::string_view id, std::optional<std::uint32_t> root_pid) {
    // The hosted child leads its own process group: the group kill reaches the
    // whole subtree.
    const std::string scope = root_pid ? fmt::format("root pid {}", *root_pid) : "the hosted subtree (root pid unknown)";
    const std::string reap = root_pid ? fmt::format("kill -KILL -- -{}", *root_pid) : "a scoped kill of that subtree";
    return fmt::format(
        "{}_FAIL:{}: the hosted session survived the teardown bound \u2014 {} is still running, so the endpoint was "
        "NOT stamped down (a stopped record over a live process is the worse lie). Reap it out of band: {}",
        verb, id, scope, reap);
}

std::string describe_stale_row(std::string_view verb, std::string_view id, std::uint32_t root_pid) {
    return fmt::format(
        "{}:{}: the broker still listed a session whose process (root pid {}) was already gone \u2014 a stale row, "
        "not a surviving host, so the endpoint was stamped down normally",
        verb, id, root_pid);
}

}  // namespace vyn::cli
