// The serving phase of `vyn api listen`. Spooled rows are claimed held by
// this process and settled one by one once written out, so a listener that
// dies between its claim and its write (the watchdog, a kill) loses nothing:
// the next claim after it puts the rows back. A live sender gets its
// receipt only after its message was written out.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "vyn/cli/api/io_events.hpp"
#include "vyn/cli/api/listen.hpp"
#include "vyn/cli/api/notif_drain.hpp"
#include "vyn/msg/history.hpp"
#include "vyn/msg/inbound.hpp"
#include "vyn/msg/listener.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/stdio.hpp"
#include "vyn/sys/thread.hpp"

namespace vyn::cli::api {

namespace {

// Every undelivered row, deferred ones included: the listener is the
// session's own reader.
constexpr std::string_view relay_backlog_select =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";

constexpr std::chrono::seconds orphan_check_every{2};

std::uint64_t relay_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Tests the harness every 2 s; the first time it is gone, ends the process
// with 3. Stopped and joined when the serving phase returns.
class OrphanWatchdog {
  public:
    OrphanWatchdog(std::string id, const sys::ProcessWatch& harness)
        : thread_([this, id = std::move(id), &harness](std::stop_token stop) { run(stop, id, harness); }) {}

  private:
    void run(const std::stop_token& stop, const std::string& id, const sys::ProcessWatch& harness) {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, stop, orphan_check_every, [] { return false; })) {
            if (stop.stop_requested()) return;
            if (!harness.gone()) continue;
            (void)proto::emit_line(
                fmt::format("LISTEN_ORPHAN_EXIT:{}: parent pid {} is gone — exiting the orphaned listener so "
                            "the perch flips OFFLINE (its recorded pid dies) and dead-owner rebind unblocks "
                            "[REQ-HAZARD-LISTEN-ORPHAN]",
                            id, harness.pid()));
            sys::exit_process_now(3);
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: it starts once the rest is built
};

class RelayServer {
  public:
    explicit RelayServer(msg::Relay& relay) : relay_(relay) {}

    // False once standard output has gone.
    bool drain_backlog() {
        auto* db = spool();
        if (!db) return true;
        if (!store::spool_purge_expired(*db)) return drop_spool();
        auto rows = store::spool_claim_rows(*db, relay_backlog_select,
                                            store::spool_taker_holding(store::SpoolTakerLeg::RelayBacklog));
        if (!rows) return drop_spool();
        if (rows->empty()) return true;

        std::vector<std::int64_t> claimed;
        claimed.reserve(rows->size());
        for (const auto& row : *rows)
            claimed.push_back(row.id);
        auto kept = drain_notifications(
            std::move(*rows), [](const store::SpooledMessage& m) -> std::string_view { return m.body; },
            notifs_, relay_now_ms());
        // The notifies that outlived their rows are taken for good.
        std::vector<std::int64_t> dropped;
        std::size_t k = 0;
        for (auto id : claimed) {
            if (k < kept.size() && kept[k].id == id)
                ++k;
            else
                dropped.push_back(id);
        }
        settle(dropped);

        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto& m = kept[i];
            if (!write_out(m.from_id, m.body)) {
                // This message and those after it were not written whole: they
                // go back for the session's next reader.
                std::vector<std::int64_t> unwritten;
                for (std::size_t j = i; j < kept.size(); ++j)
                    unwritten.push_back(kept[j].id);
                give_back(unwritten);
                return false;
            }
            settle({m.id});
            record(m.from_id, m.body);
        }
        return true;
    }

    // Waits at most `wait` for one live message. False once standard output has gone.
    bool take_live(std::chrono::milliseconds wait) {
        auto taken = msg::msg_listener_take(relay_.listener, wait);
        // A sender that gave up waiting spools the message itself.
        if (!taken || !taken->receipt.sender_waits()) return true;
        if (!write_out(taken->frame.from, taken->frame.body)) {
            taken->receipt.refuse();
            return false;
        }
        taken->receipt.acknowledge();
        record(taken->frame.from, taken->frame.body);
        return true;
    }

  private:
    // The connection is kept between passes; a failed operation drops it,
    // so the next pass opens the file afresh.
    store::Database* spool() {
        if (!spool_) {
            auto db = store::spool_open(relay_.endpoint_dir);
            if (!db) return nullptr;
            spool_ = std::move(*db);
        }
        return &*spool_;
    }
    bool drop_spool() {
        spool_.reset();
        return true;
    }

    // Rows that cannot be settled now stay held by this process and go back
    // after it: shown again rather than lost.
    void settle(const std::vector<std::int64_t>& ids) {
        if (ids.empty()) return;
        if (auto* db = spool(); db && !store::spool_settle(*db, ids)) spool_.reset();
    }
    void give_back(const std::vector<std::int64_t>& ids) {
        if (ids.empty()) return;
        if (auto* db = spool(); db && !store::spool_give_back(*db, ids)) spool_.reset();
    }

    bool write_out(std::string_view from, std::string_view body) {
        std::string text;
        for (const auto& line : msg::msg_header_render_cli(relay_.endpoint_id, from, body)) {
            text += line;
            text += '\n';
        }
        return sys::write_std(sys::StdStream::Out, text).has_value();
    }

    void record(std::string_view from, std::string_view body) {
        msg::history_append(relay_.endpoint_id, "qav_message",
                            msg::msg_header_render(relay_.endpoint_id, from, body));
        emit_msg_in_event(relay_.endpoint_id, "MSG_IN", from, body);
    }

    msg::Relay& relay_;
    std::optional<store::Database> spool_;
    NotifStoreOpener notifs_ = notif_store_default();
};

}  // namespace

int listen_serve(msg::Relay& relay, const sys::ProcessWatch& harness, bool once) {
    RelayServer server(relay);
    const std::chrono::milliseconds relay_wait(relay.listener.poll_ms());
    if (once) {
        if (server.drain_backlog() && server.take_live(relay_wait)) (void)server.drain_backlog();
        return 0;
    }
    OrphanWatchdog watchdog(relay.endpoint_id, harness);
    if (!server.drain_backlog()) return 0;
    while (server.take_live(relay_wait) && server.drain_backlog()) {
    }
    return 0;
}

}  // namespace vyn::cli::api
