#include "vyn/msg/ready.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "perch_files.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/msg/inbound.hpp"
#include "vyn/msg/safe_text.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/home_subnet.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/spool_maintenance.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/stdio.hpp"
#include "vyn/sys/stop_signals.hpp"

namespace vyn::msg {

namespace fs = std::filesystem;

namespace {

// "sess-{pid}-{nanos}" unless the harness named its session.
std::string ready_session_id() {
    if (auto named = caller_env_var("QAV_SESSION_ID")) return *named;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("sess-{}-{}", sys::current_pid(), nanos);
}

std::vector<Inbound> inbound_of(std::vector<store::SpooledMessage> rows) {
    std::vector<Inbound> out;
    out.reserve(rows.size());
    for (auto& r : rows)
        out.push_back(Inbound{MsgFrame{std::move(r.from_id), std::move(r.body)}, r.id, false, std::nullopt});
    return out;
}

store::SpoolTaker holding_taker() {
    return store::spool_taker_holding(store::SpoolTakerLeg::RelayBacklog);
}

// The connection the session's spool work shares; a failed operation drops
// it, so the next use opens the file afresh.
store::Database* spool_of(ReadySession& ready) {
    if (!ready.spool) {
        auto db = store::spool_open(ready.endpoint_dir);
        if (!db) return nullptr;
        ready.spool = std::move(*db);
    }
    return &*ready.spool;
}

void forget_held(ReadySession& ready, std::span<const std::int64_t> rows) {
    std::vector<std::int64_t> gone(rows.begin(), rows.end());
    std::ranges::sort(gone);
    std::erase_if(ready.held, [&](std::int64_t id) { return std::ranges::binary_search(gone, id); });
}

void settle_pending(ReadySession& ready) {
    if (ready.unsettled_delivered.empty() && ready.unsettled_dropped.empty()) return;
    auto* db = spool_of(ready);
    if (!db) return;
    if (!store::spool_settle(*db, ready.unsettled_delivered, ready.unsettled_dropped)) {
        ready.spool.reset();
        return;
    }
    ready.unsettled_delivered.clear();
    ready.unsettled_dropped.clear();
}

void give_back_rows(ReadySession& ready, const std::vector<std::int64_t>& rows) {
    if (rows.empty()) return;
    auto* db = spool_of(ready);
    // Rows that cannot be given back now stay held by this process, and so go
    // back at the first claim after it has ended.
    if (!db || !store::spool_give_back(*db, rows)) {
        ready.spool.reset();
        return;
    }
    forget_held(ready, rows);
}

// What a session still holds when it ends: the written is settled, the rest
// goes back.
void return_everything(ReadySession& ready) {
    settle_pending(ready);
    give_back_rows(ready, std::vector<std::int64_t>(ready.held));
}

void status_default(std::string_view line) {
    (void)proto::emit_line(line);
}

}  // namespace

ReadySession::ReadySession(MsgListener l, std::string i, store::Path dir)
    : listener(std::move(l)), id(std::move(i)), endpoint_dir(std::move(dir)) {}

ReadySession::ReadySession(ReadySession&& other) noexcept
    : listener(std::move(other.listener)),
      id(std::move(other.id)),
      endpoint_dir(std::move(other.endpoint_dir)),
      backlog(std::move(other.backlog)),
      released(std::exchange(other.released, true)),
      spool(std::move(other.spool)),
      message_index(std::move(other.message_index)),
      held(std::move(other.held)),
      unsettled_delivered(std::move(other.unsettled_delivered)),
      unsettled_dropped(std::move(other.unsettled_dropped)),
      shown(std::move(other.shown)),
      shown_senders(std::move(other.shown_senders)) {
    other.held.clear();
    other.unsettled_delivered.clear();
    other.unsettled_dropped.clear();
}

ReadySession::~ReadySession() {
    // The backlog's rows are in `held` already.
    return_everything(*this);
    if (released) return;
    released = true;
    remove_ready_marker(endpoint_dir);
    msg_listener_close(listener);
}

namespace {

// None when the node has no index yet (the first send makes it) or it cannot
// be opened: holding it only spares senders work.
std::optional<store::Database> hold_message_index() {
    auto home = store::home_dir();
    if (!home) return std::nullopt;
    if (!store::msgid_index_present(*home)) return std::nullopt;
    auto db = store::msgid_open(store::msgid_index_path(*home));
    if (!db) return std::nullopt;
    return std::move(*db);
}

}  // namespace

std::expected<ReadySession, std::string> msg_ready(std::string_view id,
                                                   std::optional<std::string_view> subnet) {
    if (auto bad = proto::validate_endpoint_id(id); !bad) return std::unexpected(bad.error().text());
    if (auto reserved = policy::engineroom::check_not_engine_room_id(id); !reserved)
        return std::unexpected(reserved.error());

    auto root = store::endpoint_root_dir();
    if (!root) return std::unexpected(fmt::format("Failed to create perch dir: {}", root.error().text()));
    auto dir = store::endpoint_dir_in(*root, id);
    if (!dir) return std::unexpected(fmt::format("Failed to create perch dir: {}", dir.error().text()));
    if (auto made = store::create_private_dirs(*dir); !made)
        return std::unexpected(fmt::format("Failed to create perch dir: {}", made.error().code.message()));

    auto previous = store::info_read(*dir);
    const std::string session_id = ready_session_id();
    auto record = store::info_json_new(id, store::registry_started_now(), sys::current_pid(), session_id,
                                       "ready_agent");

    auto subnets = store::subnet_store_load();
    auto visibility = store::visibility_load();
    auto requested = store::requested_home_subnet(id, subnet, *root);
    auto homed =
        store::assign_home_on_register(record, previous, subnets, visibility, requested, std::nullopt);
    if (!homed) return std::unexpected(fmt::format("HOME: {}", homed.error().text()));
    if (*homed && record.home_subnet) {
        // Seeded again under the store's lock: another process may have
        // changed the file since it was loaded above.
        const std::string home = *record.home_subnet;
        (void)store::visibility_update(
            [&](store::VisibilityStore& v) { store::seed_sync_subnets(v, id, home); });
    }

    if (auto w = store::info_write_locked(*dir, record); !w)
        return std::unexpected(fmt::format("Failed to write info.json: {}", w.error().text()));
    if (auto m = write_ready_marker(*dir); !m)
        return std::unexpected(fmt::format("Failed to write ready marker: {}", m.error().text()));
    record_ready_session(*dir, session_id, record);

    auto listener = msg_listener_bind_in(*root, id, ready_poll);
    if (!listener) return std::unexpected(listener.error());

    auto db = store::spool_open(*dir);
    auto backlog = db ? store::spool_claim_undeferred(*db, holding_taker())
                      : store::SpoolValue<std::vector<store::SpooledMessage>>(std::unexpected(db.error()));
    if (!backlog) {
        msg_listener_close(*listener);
        return std::unexpected(fmt::format("Failed to drain spool backlog: {}", backlog.error().text()));
    }
    ReadySession ready(std::move(*listener), std::string(id), std::move(*dir));
    ready.spool = std::move(*db);
    ready.message_index = hold_message_index();
    ready.backlog = inbound_of(std::move(*backlog));
    for (const auto& m : ready.backlog)
        ready.held.push_back(m.row);
    return ready;
}

std::optional<Inbound> ready_recv(ReadySession& ready) {
    return ready_recv(ready, std::chrono::milliseconds(ready.listener.poll_ms()));
}

std::optional<Inbound> ready_recv(ReadySession& ready, std::chrono::milliseconds wait) {
    auto taken = msg_listener_take(ready.listener, wait);
    // A sender that gave up waiting spools the message itself.
    if (!taken || !taken->receipt.sender_waits()) return std::nullopt;
    return Inbound{std::move(taken->frame), 0, true, std::move(taken->receipt)};
}

std::vector<Inbound> ready_poll_spool(ReadySession& ready) {
    // Kept between polls: opening checks the schema, and the connection keeps
    // its prepared statements.
    auto* db = spool_of(ready);
    if (!db) return {};
    auto rows = store::spool_claim_undeferred(*db, holding_taker());
    if (!rows) {
        ready.spool.reset();
        return {};
    }
    auto taken = inbound_of(std::move(*rows));
    for (const auto& m : taken)
        ready.held.push_back(m.row);
    return taken;
}

bool ready_hold_live(ReadySession& ready, Inbound& message) {
    if (!message.receipt || message.row != 0) return false;
    auto* db = spool_of(ready);
    if (!db) return false;
    auto row = store::spool_insert_held(*db, message.frame.from, message.frame.body, holding_taker());
    if (!row) {
        ready.spool.reset();
        return false;
    }
    message.row = *row;
    ready.held.push_back(*row);
    message.receipt->acknowledge();
    message.receipt.reset();
    return true;
}

void ready_settle(ReadySession& ready, std::span<Inbound> written) {
    std::vector<std::int64_t> rows;
    for (auto& m : written) {
        if (m.receipt) {
            m.receipt->acknowledge();
            m.receipt.reset();
        }
        if (m.row == 0) continue;
        (m.live ? ready.unsettled_dropped : ready.unsettled_delivered).push_back(m.row);
        rows.push_back(m.row);
        m.row = 0;
    }
    forget_held(ready, rows);
    settle_pending(ready);
    // A session that came up before the node's first send finds the index its
    // sender made; taken up after the receipts, so no sender waits on it.
    if (!ready.message_index) ready.message_index = hold_message_index();
}

void ready_give_back(ReadySession& ready, std::span<Inbound> unwritten) {
    std::vector<std::int64_t> rows;
    for (auto& m : unwritten) {
        if (m.receipt) {
            m.receipt->refuse();
            m.receipt.reset();
        }
        if (m.row != 0) rows.push_back(m.row);
        m.row = 0;
    }
    give_back_rows(ready, rows);
}

std::vector<Inbound> ready_release(ReadySession& ready) {
    std::vector<Inbound> taken;
    if (ready.released) return taken;
    ready.released = true;
    // Marker first: a sender that looks now spools instead of connecting.
    remove_ready_marker(ready.endpoint_dir);
    msg_listener_close(ready.listener);
    // Senders that found the row before it went are read to the last one.
    // Each is stored and given its receipt at once, so none waits past its
    // bound while the next is read; one that cannot be stored is refused.
    // Only those already queued are taken: one still connecting finds the
    // socket gone (or is reset with it) and spools the message itself, so
    // waiting out a poll interval here would keep nothing safer.
    while (auto live = ready_recv(ready, std::chrono::milliseconds(0))) {
        if (!ready_hold_live(ready, *live)) continue;
        taken.push_back(std::move(*live));
    }
    for (auto& m : ready_poll_spool(ready))
        taken.push_back(std::move(m));
    return taken;
}

void ready_abandon(ReadySession& ready) {
    if (!ready.released) {
        ready.released = true;
        remove_ready_marker(ready.endpoint_dir);
    }
    msg_listener_shut(ready.listener);
    return_everything(ready);
}

std::vector<std::string> ready_message_lines(std::string_view recipient, const MsgFrame& frame) {
    return msg_header_render_cli(recipient, frame.from, frame.body);
}

namespace {

// Writes messages out, one write each, and settles them: a live sender gets
// its receipt, a held row counts as delivered. What is written is settled
// before any wait for the reader, and a live sender whose message has to wait
// gets its receipt once the message is held in the spool. When standard
// output has gone or a stop signal came, the message being written and those
// after it are given back, and false tells the caller to stop.
// The message's id, when it carries one: shown once, whatever copy comes first.
std::optional<std::string> message_id_of(const MsgFrame& frame) {
    if (!proto::is_event_markup(frame.body)) return std::nullopt;
    auto event = proto::parse_event(frame.body);
    if (!event) return std::nullopt;
    return proto::event_attr(*event, "msg-id");
}

// Shown before by this session, or by an earlier reader of this endpoint: a
// copy that comes again after a kill (of this reader, or of the daemon that
// handed it over before its sender heard "taken") is settled, not shown.
bool shown_before(ReadySession& ready, const MsgFrame& frame, const std::string& id) {
    if (auto it = ready.shown.find(frame.from); it != ready.shown.end() && it->second.ids.contains(id)) return true;
    auto* db = spool_of(ready);
    if (!db) return false;
    auto seen = store::spool_shown_contains(*db, frame.from, id);
    if (!seen) {
        ready.spool.reset();
        return false;
    }
    return *seen;
}

// Recorded once written and before its sender is told "taken", so that a
// retry of it finds the record whatever dies next. A record that cannot be
// written leaves a second copy possible, never a lost one.
void record_shown(ReadySession& ready, const MsgFrame& frame, const std::string& id) {
    auto* db = spool_of(ready);
    if (!db) return;
    if (!store::spool_shown_record(*db, frame.from, id, proto::limits::ready_shown_ids,
                                   proto::limits::ready_shown_ids * proto::limits::ready_shown_senders))
        ready.spool.reset();
}

void remember_shown(ReadySession& ready, const std::string& from, std::string id) {
    auto [it, added] = ready.shown.try_emplace(from);
    // The senders in the order last shown; a few dozen, so a look is cheap.
    if (!added) std::erase(ready.shown_senders, from);
    ready.shown_senders.push_back(from);
    if (ready.shown_senders.size() > proto::limits::ready_shown_senders) {
        ready.shown.erase(ready.shown_senders.front());
        ready.shown_senders.pop_front();
    }
    auto& of = it->second;
    if (!of.ids.insert(id).second) return;
    of.order.push_back(std::move(id));
    if (of.order.size() > proto::limits::ready_shown_ids) {
        of.ids.erase(of.order.front());
        of.order.pop_front();
    }
}

bool write_out(ReadySession& ready, std::vector<Inbound> batch, bool terminal, int wake_fd) {
    std::size_t settled = 0;
    auto settle_up_to = [&](std::size_t end) {
        if (end > settled) ready_settle(ready, std::span(batch).subspan(settled, end - settled));
        settled = std::max(settled, end);
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto id = message_id_of(batch[i].frame);
        // Shown already: settled with the rest as written, not shown again.
        if (id && shown_before(ready, batch[i].frame, *id)) continue;
        std::string text;
        for (const auto& line : ready_message_lines(ready.id, batch[i].frame)) {
            text += shown_text(line, terminal);
            text += '\n';
        }
        auto written = sys::write_std_stoppable(sys::StdStream::Out, text, wake_fd, [&] {
            settle_up_to(i);
            if (batch[i].receipt) (void)ready_hold_live(ready, batch[i]);
        });
        if (!written || written->stopped) {
            // A message cut off part-way goes back too: it is shown again
            // whole, once, by the next reader.
            settle_up_to(i);
            ready_give_back(ready, std::span(batch).subspan(i));
            return false;
        }
        if (id) {
            record_shown(ready, batch[i].frame, *id);
            remember_shown(ready, batch[i].frame.from, std::move(*id));
        }
    }
    settle_up_to(batch.size());
    return true;
}

}  // namespace

int run_ready(const ReadyOptions& options) {
    auto print_status = options.status_line ? options.status_line : status_default;
    // Armed before anything is claimed; a process that has them armed already
    // (a test driving several agents) runs without.
    auto signals = sys::StopSignals::arm();
    const int wake_fd = signals ? signals->wake_fd() : -1;
    auto signalled = [&] { return signals ? signals->received() : 0; };

    auto ready = msg_ready(options.id, options.subnet);
    if (!ready) {
        (void)proto::emit_line(fmt::format("READY_FAIL:{}: {}", options.id, ready.error()));
        return 1;
    }
    advertise_now_touch();
    if (options.warnings)
        for (const auto& line : options.warnings(options.id)) (void)proto::emit_line(line);
    print_status(fmt::format("READY:{}", options.id));
    const bool terminal = stdout_is_terminal();

    // The live message first and alone, so its sender waits for nothing else.
    // A single pass takes only what is already there: it waits for nobody.
    const auto wait =
        options.once ? std::chrono::milliseconds(0) : std::chrono::milliseconds(ready->listener.poll_ms());
    auto pass = [&]() -> bool {
        if (auto live = ready_recv(*ready, wait)) {
            std::vector<Inbound> one;
            one.push_back(std::move(*live));
            if (!write_out(*ready, std::move(one), terminal, wake_fd)) return false;
        }
        return write_out(*ready, ready_poll_spool(*ready), terminal, wake_fd);
    };
    auto go_on = [&](bool open) { return open && !options.stop.stop_requested() && signalled() == 0; };

    bool open = write_out(*ready, std::exchange(ready->backlog, {}), terminal, wake_fd);
    if (options.once) {
        if (go_on(open)) open = pass();
    } else {
        while (go_on(open))
            open = pass();
    }
    if (open && signalled() == 0) (void)write_out(*ready, ready_release(*ready), terminal, wake_fd);
    // Nothing more can be written: whatever waits goes back to its sender or
    // to the spool.
    ready_abandon(*ready);
    if (options.once) advertise_now_touch();
    if (int sig = signalled()) return 128 + sig;
    return 0;
}

}  // namespace vyn::msg
