#include "vyn/broker/session/view_loop.hpp"

#include <fmt/format.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/sys/terminal_owner.hpp"
#include "vyn/term/pty.hpp"

namespace vyn::broker {

std::optional<std::uint64_t> view_host_of(BrokerState& broker, std::uint32_t pid) {
    for (const auto& row : broker.sessions.rows_copy()) {
        if (!row.session || !row.pty || !row.pty->master) continue;
        const auto device = sys::pty_slave_device(row.pty->master->fd());
        if (device && sys::process_on_terminal(pid, *device)) return row.id;
    }
    return std::nullopt;
}

std::optional<std::string> view_loop_refusal(BrokerState& broker, std::uint64_t host, std::uint64_t target) {
    // Who feeds whom: a session's windows, each into the session it runs in.
    // The new window would feed `target` into `host`; a ring is closed when
    // `host` already feeds `target`, through any sessions between.
    std::unordered_map<std::uint64_t, std::uint64_t> reached_from{{host, host}};
    std::deque<std::uint64_t> next{host};
    while (!next.empty()) {
        const std::uint64_t at = next.front();
        next.pop_front();
        auto row = broker.sessions.reachable_row(at);
        if (!row) continue;
        std::vector<std::uint64_t> windows;
        {
            auto state = session_state_lock(*row->session, broker.sink, row->id);
            for (const auto& viewer : state->viewers)
                windows.push_back(viewer.conn_id);
            if (state->controller) windows.push_back(state->controller->conn_id);
        }
        for (const std::uint64_t conn : windows) {
            const auto fed = broker.scopes.host_of(conn);
            if (!fed || reached_from.contains(*fed)) continue;
            reached_from.emplace(*fed, at);
            if (*fed != target) {
                next.push_back(*fed);
                continue;
            }
            // The ring, named from the session this window would run in.
            std::vector<std::uint64_t> ring{target};
            for (std::uint64_t back = at; back != host; back = reached_from.at(back))
                ring.push_back(back);
            ring.push_back(host);
            std::string names;
            for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
                auto named = broker.sessions.reachable_row(*it);
                names += fmt::format("{}'{}'", names.empty() ? "" : " -> ", named ? named->endpoint : "?");
            }
            auto watched = broker.sessions.reachable_row(target);
            auto inside = broker.sessions.reachable_row(host);
            const std::string watched_name = watched ? watched->endpoint : "?";
            const std::string inside_name = inside ? inside->endpoint : "?";
            return fmt::format(
                "this runs inside the session of '{0}', whose screen already goes into '{1}' through windows "
                "watching it ({2}): watching '{1}' from here would feed '{0}' its own screen back without end; "
                "watch from a terminal outside these sessions",
                inside_name, watched_name, names);
        }
    }
    return std::nullopt;
}

}  // namespace vyn::broker
