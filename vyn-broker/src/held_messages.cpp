#include "vyn/broker/held_messages.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "vyn/net/wire/wanmsg.hpp"

namespace vyn::broker {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An inbound stream as the keeper last saw it.
struct HeldStream {
    enum class What { Unread, Message, Other } what = What::Unread;
    Clock::time_point since;  // first listed
    Clock::time_point beat;   // last beat written, or `since`
};

// When the keeper next has something to do for this stream: read an opener
// that was not whole yet, or beat a message; none once it is past its bound.
std::optional<Clock::time_point> next_due(const HeldStream& s, const HeldMessageTimes& times) {
    if (s.what == HeldStream::What::Other || s.beat - s.since >= times.bound) return std::nullopt;
    return s.beat + times.beat;
}

}  // namespace

void held_messages_keep(NetHost& host, const std::atomic<bool>& stop, const HeldMessageTimes& times) {
    std::map<std::uint64_t, HeldStream> held;
    std::uint64_t seen = 0;
    while (!stop.load()) {
        auto wake = Clock::now() + times.idle;
        for (const auto& [id, s] : held)
            if (auto due = next_due(s, times)) wake = std::min(wake, *due);
        const auto wait = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(wake - Clock::now()));
        const auto reply = host.streams_wait(seen, wait);
        seen = reply.activity;
        const auto now = Clock::now();

        std::set<std::uint64_t> listed;
        for (const auto& info : reply.streams) {
            if (info.initiated_locally) continue;
            listed.insert(info.stream_id);
            held.try_emplace(info.stream_id, HeldStream{HeldStream::What::Unread, now, now});
        }
        // A stream answered and retired, or gone with its connection.
        std::erase_if(held, [&](const auto& row) { return !listed.contains(row.first); });

        for (auto& [id, s] : held) {
            if (s.what == HeldStream::What::Unread) {
                const auto opener = host.stream_opener(id);
                // A first line still coming is read again a beat later.
                if (opener.state == NetOpener::State::NotYet) {
                    if (auto due = next_due(s, times); due && now >= *due) s.beat = now;
                    continue;
                }
                s.what = opener.state == NetOpener::State::Ready && net::wire::wan_message_opener(opener.bytes)
                             ? HeldStream::What::Message
                             : HeldStream::What::Other;
            }
            if (s.what != HeldStream::What::Message) continue;
            auto due = next_due(s, times);
            if (!due || now < *due) continue;
            // A stream the brain answered meanwhile is finished: the write
            // fails, and the stream goes from the list at the next news.
            (void)host.stream_send(id, net::wire::wan_hold_beat, false);
            s.beat = now;
        }
    }
}

}  // namespace vyn::broker
