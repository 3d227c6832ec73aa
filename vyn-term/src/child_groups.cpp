#include "vyn/term/child_groups.hpp"

#include <csignal>
#include <mutex>
#include <optional>
#include <set>

#include "vyn/store/custody/started_groups.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/term_child.hpp"

namespace vyn::term {

namespace {

struct Groups {
    std::mutex mu;
    std::optional<std::filesystem::path> dir;
    std::set<std::uint32_t> live;
    bool closed = false;
};

Groups& groups() {
    static auto* held = new Groups;  // used by the loop's thread up to the process's end
    return *held;
}

}  // namespace

void child_groups_record_in(std::filesystem::path dir) {
    std::lock_guard lock(groups().mu);
    groups().dir = std::move(dir);
}

bool child_group_started(std::uint32_t group) {
    auto& g = groups();
    std::lock_guard lock(g.mu);
    if (g.closed) return false;
    g.live.insert(group);
    if (g.dir)
        if (auto stamp = sys::process_start_stamp(group))
            (void)store::started_group_note(*g.dir, store::StartedGroup{group, *stamp});
    return true;
}

void child_group_ended(std::uint32_t group) {
    auto& g = groups();
    std::lock_guard lock(g.mu);
    if (g.live.erase(group) == 0) return;
    if (g.dir) store::started_group_forget(*g.dir, group);
}

std::size_t child_groups_end_all() {
    auto& g = groups();
    std::lock_guard lock(g.mu);
    g.closed = true;
    // Each leader is still this process's child, unreaped: its id and the
    // group it leads are still the program's. A group once killed is nothing
    // for the next start to end; its owner still reaps it.
    for (auto group : g.live) {
        (void)sys::child_signal_group(static_cast<int>(group), SIGKILL);
        if (g.dir) store::started_group_forget(*g.dir, group);
    }
    return g.live.size();
}

bool child_groups_ending() {
    auto& g = groups();
    std::lock_guard lock(g.mu);
    return g.closed;
}

}  // namespace vyn::term
