#include "vyn/sys/session_end.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

namespace {

struct Member {
    Pid pid;
    Fd fd;
    bool ended = false;
};

int member_pidfd(Pid pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

void signal_member(const Member& m, int signal) {
    if (!m.ended) (void)::syscall(SYS_pidfd_send_signal, m.fd.get(), signal, nullptr, 0);
}

// Waits until every member has exited (a pidfd reads ready then, zombie or
// reaped) or the grace is spent; true when all have.
bool all_end_within(std::vector<Member>& members, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        std::vector<pollfd> waits;
        std::vector<Member*> open;
        for (auto& m : members) {
            if (m.ended) continue;
            waits.push_back(pollfd{m.fd.get(), POLLIN, 0});
            open.push_back(&m);
        }
        if (waits.empty()) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int n = ::poll(waits.data(), waits.size(), static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return false;
        for (std::size_t i = 0; i < waits.size(); ++i)
            if (waits[i].revents != 0) open[i]->ended = true;
    }
}

}  // namespace

SessionEnd end_session_tree(Pid root, const RootHold& hold, SessionEndGrace grace) {
    if (!pid_in_range(root)) return SessionEnd::Killed;
    std::vector<Member> members;
    for (Pid pid : tree_kill_sequence(root, process_descendants(root), TreeKillOrder::RootFirst)) {
        Fd fd(member_pidfd(pid));
        if (fd) members.push_back(Member{pid, std::move(fd)});
    }
    // A root still unreaped now was unreaped when the snapshot was taken and
    // its pidfd opened, so both are of the session and not of a process that
    // took the id since. The group is signalled only while the root leads it
    // and is still unreaped: a negative id must never reach anyone else's group.
    bool leads_group = false;
    const bool ours = hold([&] {
        leads_group = !members.empty() && members.front().pid == root &&
                      process_group_of(root) == std::optional<Pid>(root);
    });
    if (!ours) return SessionEnd::Reaped;
    auto signal_group = [&](int signal) {
        if (leads_group) (void)hold([&] { (void)::kill(-static_cast<pid_t>(root), signal); });
    };

    signal_group(SIGHUP);
    signal_group(SIGCONT);
    if (!leads_group && !members.empty()) signal_member(members.front(), SIGHUP);
    if (all_end_within(members, grace.hangup)) return SessionEnd::Hangup;

    signal_group(SIGTERM);
    for (const auto& m : members)
        signal_member(m, SIGTERM);
    signal_group(SIGCONT);
    if (all_end_within(members, grace.terminate)) return SessionEnd::Terminate;

    // What started since the snapshot is reached through the live tree.
    const bool root_running = !members.empty() && members.front().pid == root && !members.front().ended;
    if (root_running) (void)hold([&] { process_tree_terminate(root); });
    signal_group(SIGKILL);
    for (const auto& m : members)
        signal_member(m, SIGKILL);
    return SessionEnd::Killed;
}

}  // namespace vyn::sys
