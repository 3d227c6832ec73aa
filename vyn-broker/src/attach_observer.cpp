/*
 * Tracks who is attached to each endpoint and turns changes into shell writes and spooled notices.
 * A detached thread runs the loop: each pass takes a fresh snapshot, and tick compares it with
 * what the observer remembers, first for linked shells, then for endpoints left unattended. That
 * memory is used by the one thread and has no lock; the poke flag is shared with other threads
 * under its own mutex. The snapshot is built from the broker's sessions, each locked in turn.
 */
#include "vyn/broker/attach_observer.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "vyn/broker/broker_state.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::broker {

const std::string_view attach_away_text =
    "Your VYN endpoint has gone 5 minutes without an attached controller or viewer. Proceed in your current "
    "state, but do not assume the user can see your output. For all user-aimed information, withhold it until "
    "a controller or viewer attaches. You will be notified if that happens.\n\nIf you are actively "
    "collaborating with any viewed-and-relevant same-node endpoints, share said information with them. Avoid "
    "instigating unwarranted comms.";
const std::string_view attach_return_text =
    "Someone has attached to your VYN endpoint again. The withholding no longer applies \u2014 user-aimed "
    "information can go to the user from here.";

namespace {

// A poke wakes the observer at once; without one it looks every tick period.
std::mutex attach_poke_mutex;
std::condition_variable attach_poke_cv;
// Kept as a flag beside the signal, so a poke that lands while the observer is busy ticking is
// still seen at its next wait.
bool attach_poke_pending = false;

// Counts attachments per node: a controller and two viewers on one node count 3. A controller
// whose node is not known is left out.
std::map<std::string, int, std::less<>> attach_counts(const AttachState& state) {
    std::map<std::string, int, std::less<>> counts;
    if (state.controller_node) ++counts[*state.controller_node];
    for (const auto& node : state.viewer_nodes)
        ++counts[node];
    return counts;
}

void attach_observer_emit(const AttachObserverHooks& hooks, std::string_view line) {
    if (hooks.emit)
        hooks.emit(line);
    else
        proto::emit_line(line);
}

std::uint64_t attach_wall_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

bool attach_unattended(const AttachState& state) {
    return !state.controlled && state.viewers == 0;
}

// Names the one node whose count differs between the two states, or nothing when none or several
// do. From {a:1} to {a:1, b:1} the answer is b; if a leaves as b arrives, two counts differ and
// nobody is named.
std::optional<std::string> attach_change_by(const AttachState& before, const AttachState& after) {
    const auto old_counts = attach_counts(before);
    const auto new_counts = attach_counts(after);
    std::vector<std::string> differ;
    const auto count_in = [](const auto& counts, const std::string& node) {
        auto found = counts.find(node);
        return found == counts.end() ? 0 : found->second;
    };
    for (const auto& [node, count] : old_counts)
        if (count != count_in(new_counts, node)) differ.push_back(node);
    for (const auto& [node, count] : new_counts)
        if (!old_counts.contains(node) && count != 0) differ.push_back(node);
    if (differ.size() != 1) return std::nullopt;
    return differ.front();
}

std::string_view attach_notice_word(AttachNotice::Kind kind) {
    return kind == AttachNotice::Kind::Away ? "away" : "return";
}

// Rebuilds the memory on each pass. A shell is due when it is new, its token changed or its
// endpoint's state changed; only the last case tries to name the node behind the change.
std::vector<ShellAttachEvent> AttachObserver::shell_step(const AttachSnapshot& snapshot) {
    std::vector<ShellAttachEvent> due;
    decltype(remembered_) current;
    for (const auto& [owner, state] : snapshot) {
        if (!hooks_.linked_shells) break;
        for (auto& [shell, token] : hooks_.linked_shells(owner)) {
            auto key = std::pair{owner, shell};
            auto found = remembered_.find(key);
            if (found == remembered_.end() || found->second.first != token)
                due.push_back(ShellAttachEvent{owner, shell, token, state, std::nullopt});
            else if (found->second.second != state)
                due.push_back(ShellAttachEvent{owner, shell, token, state, attach_change_by(found->second.second, state)});
            current.emplace(std::move(key), std::pair{token, state});
        }
    }
    // Shells gone offline drop out here and are announced afresh when they return.
    remembered_ = std::move(current);
    return due;
}

// Sends away once per unattended spell, and return only if an away went before it. An endpoint
// attached to again before the threshold gets neither.
std::vector<AttachNotice> AttachObserver::away_step(const AttachSnapshot& snapshot, std::uint64_t now_ms) {
    // An endpoint missing from the snapshot loses its row, so if it comes back it starts a new
    // spell and gets no return notice for an old away.
    std::erase_if(tracker_, [&](const auto& row) { return !snapshot.contains(row.first); });
    std::vector<AttachNotice> notices;
    for (const auto& [endpoint, state] : snapshot) {
        auto& row = tracker_[endpoint];
        if (attach_unattended(state)) {
            if (!row.since) row.since = now_ms;
            if (row.away_sent) continue;
            // Wall time can step backwards, and the unsigned subtraction would then wrap to a huge
            // spell and send away at once; such a spell counts as 0.
            const std::uint64_t spell = now_ms > *row.since ? now_ms - *row.since : 0;
            if (spell >= attach_away_after_ms) {
                // Marked before delivery, so a notice that fails to spool is reported by deliver
                // but not tried again.
                row.away_sent = true;
                notices.push_back(AttachNotice{AttachNotice::Kind::Away, endpoint});
            }
        } else {
            row.since.reset();
            if (row.away_sent) {
                row.away_sent = false;
                notices.push_back(AttachNotice{AttachNotice::Kind::Return, endpoint});
            }
        }
    }
    return notices;
}

// A missing spool hook is turned into an ordinary error, so one line is emitted for each notice
// whichever way it goes.
void AttachObserver::deliver(const AttachNotice& notice) {
    const auto text = notice.kind == AttachNotice::Kind::Away ? attach_away_text : attach_return_text;
    const auto event = proto::render_event("notify", {{"from", "vyn"}}, text);
    auto spooled = hooks_.spool_notice ? hooks_.spool_notice(notice.endpoint, event)
                                       : std::expected<void, std::string>(
                                             std::unexpected(std::string("no spool is reachable here")));
    const auto word = attach_notice_word(notice.kind);
    if (spooled)
        attach_observer_emit(hooks_, fmt::format("ATTACH_NOTICE:{}: {} notice spooled", notice.endpoint, word));
    else
        attach_observer_emit(hooks_, fmt::format("ATTACH_NOTICE_FAIL:{}: {} notice not spooled ({})",
                                                 notice.endpoint, word, spooled.error()));
}

void AttachObserver::tick(const AttachSnapshot& snapshot, std::uint64_t now_ms) {
    for (const auto& event : shell_step(snapshot))
        if (hooks_.attach_write) hooks_.attach_write(event);
    for (const auto& notice : away_step(snapshot, now_ms))
        deliver(notice);
}

void attach_observer_poke() {
    {
        // The waiter tests the flag under this mutex, so a poke cannot slip in between its test
        // and its sleep and go unnoticed for a whole tick period.
        std::lock_guard lock(attach_poke_mutex);
        attach_poke_pending = true;
    }
    attach_poke_cv.notify_one();
}

bool attach_observer_take_poke() {
    std::lock_guard lock(attach_poke_mutex);
    return std::exchange(attach_poke_pending, false);
}

// Stop is read only at the top of a pass and does not itself wake the wait; a poke after setting
// it ends the loop sooner than the tick period.
void attach_observer_loop(const std::atomic<bool>& stop, const AttachSnapshotProvider& provider,
                          AttachObserver& observer) {
    while (!stop.load()) {
        observer.tick(provider ? provider() : AttachSnapshot{}, attach_wall_ms());
        const auto ticked = std::chrono::steady_clock::now();
        std::unique_lock lock(attach_poke_mutex);
        attach_poke_cv.wait_for(lock, attach_tick_period, [] { return attach_poke_pending; });
        // The pokes of one look's interval after a tick are taken together at
        // its end: a burst of attach changes (a thousand sessions started one
        // after another) costs a tick per interval, each a walk of every
        // session, rather than one per change.
        if (attach_poke_pending && std::chrono::steady_clock::now() < ticked + attach_poke_interval) {
            // Released for the sleep, because attach_observer_poke takes the same mutex and its
            // callers would otherwise block until the interval ends.
            lock.unlock();
            std::this_thread::sleep_until(ticked + attach_poke_interval);
            lock.lock();
        }
        // Cleared before the next snapshot is taken, so a change made while that tick runs leaves
        // its own poke standing and gets another look.
        attach_poke_pending = false;
    }
}

// The thread owns the hooks and provider and shares the stop flag, but nothing joins it, so
// whatever they refer to must outlive the loop. Only a failure to create the thread is returned.
std::expected<void, std::string> attach_observer_start(std::shared_ptr<std::atomic<bool>> stop,
                                                       AttachSnapshotProvider provider, AttachObserverHooks hooks) {
    try {
        std::thread([stop = std::move(stop), provider = std::move(provider), hooks = std::move(hooks)]() mutable {
            sys::set_thread_name("attach-observer");
            AttachObserver observer(std::move(hooks));
            attach_observer_loop(*stop, provider, observer);
        }).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

// Rows without a session or with an invalid endpoint id are left out, which the observer treats as
// gone. If two rows share an endpoint, the later one overwrites the earlier.
AttachSnapshot broker_attach_snapshot(BrokerState& broker, std::string_view local_node) {
    AttachSnapshot snapshot;
    for (const auto& row : broker.sessions.rows_copy()) {
        if (!row.session || !proto::validate_endpoint_id(row.endpoint)) continue;
        AttachState state;
        {
            std::lock_guard lock(row.session->mu);
            const auto& s = row.session->state;
            state.viewers = static_cast<std::uint32_t>(s.viewers.size());
            // Viewers are all put down to the local node, so three viewers give three copies of
            // its name; only a controller can name another node.
            state.viewer_nodes.assign(s.viewers.size(), std::string(local_node));
            if (s.controller) {
                state.controlled = true;
                state.controller_node = s.controller->node.value_or(std::string(local_node));
            }
        }
        snapshot[row.endpoint] = std::move(state);
    }
    return snapshot;
}

}  // namespace vyn::broker
