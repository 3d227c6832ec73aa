#include "vyn/daemon/lifecycle/activity_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/lifecycle/rest_state.hpp"
#include "vyn/daemon/lifecycle/shell_links.hpp"
#include "vyn/hubs/drivehub/drive_client.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/name_watch.hpp"

namespace vyn::daemon::lifecycle {

namespace {

std::uint64_t activity_wall_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// How long an endpoint directory's stamp must stand before a scan trusts it.
constexpr std::chrono::seconds activity_quiet_settle{1};

// Without a directory to watch, how often the trigger is looked for.
constexpr std::chrono::milliseconds activity_trigger_look{200};

}  // namespace

std::expected<void, std::string> drive_activity_write(std::string_view socket, std::string_view owner,
                                                      std::string_view shell, std::string_view token,
                                                      std::string_view frame) {
    return hubs::drive_activity_write(socket, owner, shell, token, frame);
}

std::size_t activity_scan(const std::filesystem::path& endpoint_root, std::string_view drive_socket,
                          ActivityMap& sent, std::uint64_t now_ms, const ActivitySend& send,
                          ActivityQuiet* quiet) {
    ActivityMap next;
    ActivityQuiet still;
    std::size_t changed = 0;
    const auto scan_endpoint = [&](const std::filesystem::path& dir) {
        const std::string endpoint = dir.filename().string();
        const auto links = shell_links_list(endpoint_root, endpoint);
        if (links.empty()) return;
        const auto activity = store::endpoint_activity(dir);
        for (const auto& link : links) {
            auto key = std::make_pair(endpoint, link.shell);
            ActivitySent value{link.token, !activity.idle, activity.since_ms};
            auto old = sent.find(key);
            if (old != sent.end() && old->second == value) {
                next.emplace(std::move(key), std::move(value));
                continue;
            }
            ++changed;
            const std::string since = std::to_string(value.since.value_or(now_ms));
            const auto record = proto::render_event(
                "activity", {{"from", endpoint}, {"state", value.busy ? "busy" : "idle"}, {"since", since}},
                "");
            // A failed send stays out of the map so the next scan retries it;
            // otherwise the shell could keep a stale state until the owner's
            // activity next changes.
            if (send(drive_socket, endpoint, link.shell, link.token, record))
                next.emplace(std::move(key), std::move(value));
        }
    };
    // A stamp is trusted only once it stands a while untouched: an entry made
    // within the file system's clock tick of the look could leave it as it was.
    const auto settled_before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    (std::chrono::system_clock::now() - activity_quiet_settle).time_since_epoch())
                                    .count();
    store::for_each_endpoint_dir(
        endpoint_root,
        [&](const std::filesystem::path& top) {
            if (!quiet) return true;
            const auto stamp = sys::file_stamp(top);
            if (!stamp) return true;
            std::string name = top.filename().string();
            if (auto known = quiet->find(name); known != quiet->end() && known->second == *stamp) {
                still.emplace(std::move(name), *stamp);
                return false;
            }
            // Passed by next time only while it holds neither shells nor
            // nested endpoints: making either moves its stamp.
            if (stamp->mtime_ns <= settled_before &&
                sys::entry_kind(top / "nested", false) == sys::EntryKind::Missing &&
                sys::entry_kind(top / "shells", false) == sys::EntryKind::Missing)
                still.emplace(std::move(name), *stamp);
            return true;
        },
        scan_endpoint);
    sent = std::move(next);
    if (quiet) *quiet = std::move(still);
    return changed;
}

std::filesystem::path activity_flip_path_in(const std::filesystem::path& home) {
    return store::identity_dir_in(home) / "activity-flip";
}

std::expected<void, std::string> activity_flip_touch(const std::filesystem::path& path) {
    if (!trigger_file_touch(path)) return std::unexpected(fmt::format("touch {}: failed", path.string()));
    return {};
}

void activity_watch_in(const std::filesystem::path& home, const std::atomic<bool>& stop,
                       const ActivitySend& send, ActivityWatchTiming timing) {
    const auto trigger = activity_flip_path_in(home);
    const auto root = store::endpoint_root_dir_in(home);
    const auto socket = daemon_socket_name_in(home, DaemonSocket::Drive);
    ActivityMap sent;
    ActivityQuiet quiet;
    std::optional<std::chrono::steady_clock::time_point> last_scan;
    // The trigger is waited for, not looked for: the watch opens before the
    // first look, so a touch between the two still ends the next wait.
    std::optional<sys::NameWatch> watch;
    if (auto opened = sys::NameWatch::open_arrival(trigger.parent_path(), trigger.filename().string()))
        watch.emplace(std::move(*opened));
    while (!stop.load(std::memory_order_seq_cst)) {
        const bool triggered = trigger_file_take(trigger);
        const auto now = std::chrono::steady_clock::now();
        if (triggered || !last_scan || now - *last_scan >= timing.rescan) {
            (void)activity_scan(root, socket, sent, activity_wall_ms(), send, &quiet);
            last_scan = std::chrono::steady_clock::now();
        }
        if (!watch) {
            // No identity directory to watch yet: look for the trigger in passes.
            std::this_thread::sleep_for(std::min(timing.pass, activity_trigger_look));
            if (auto opened = sys::NameWatch::open_arrival(trigger.parent_path(), trigger.filename().string()))
                watch.emplace(std::move(*opened));
            continue;
        }
        // Rounded up: a wait cut short of the rescan by a fraction of a
        // millisecond would wake once for nothing and again to scan.
        const auto due = std::chrono::ceil<std::chrono::milliseconds>(
            *last_scan + timing.rescan - std::chrono::steady_clock::now());
        const auto limit = std::clamp(due, std::chrono::milliseconds(1), timing.pass);
        auto change = watch->wait_for({}, limit);
        if (!change || *change == sys::NameWatch::Change::Gone) watch.reset();
    }
}

void activity_watch(const std::atomic<bool>& stop) {
    auto home = store::home_dir();
    if (!home) return;
    activity_watch_in(*home, stop, drive_activity_write);
}

}  // namespace vyn::daemon::lifecycle
