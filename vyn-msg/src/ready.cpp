#include "vyn/msg/ready.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "perch_files.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/msg/inbound.hpp"
#include "vyn/msg/safe_text.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/home_subnet.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/stdio.hpp"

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

std::vector<MsgFrame> frames_of(std::vector<store::FromBody> rows) {
    std::vector<MsgFrame> out;
    out.reserve(rows.size());
    for (auto& [from, body] : rows)
        out.push_back(MsgFrame{std::move(from), std::move(body)});
    return out;
}

void status_default(std::string_view line) {
    (void)proto::emit_line(line);
}

}  // namespace

std::optional<std::string> engine_room_refusal(std::string_view id) {
    if (id != "engine-room") return std::nullopt;
    return fmt::format(
        "'{0}' is reserved for this node's engine room and is never brought up by hand — bring it up with "
        "`vyn rc {0}`, which asks for a member or admin code for its anchor subnet. Nothing was created.",
        id);
}

ReadySession::ReadySession(MsgListener l, std::string i, store::Path dir, std::vector<MsgFrame> b)
    : listener(std::move(l)), id(std::move(i)), endpoint_dir(std::move(dir)), backlog(std::move(b)) {}

ReadySession::ReadySession(ReadySession&& other) noexcept
    : listener(std::move(other.listener)),
      id(std::move(other.id)),
      endpoint_dir(std::move(other.endpoint_dir)),
      backlog(std::move(other.backlog)),
      released(std::exchange(other.released, true)),
      spool(std::move(other.spool)) {}

ReadySession::~ReadySession() {
    if (released) return;
    released = true;
    remove_ready_marker(endpoint_dir);
    msg_listener_close(listener);
}

std::expected<ReadySession, std::string> msg_ready(std::string_view id,
                                                   std::optional<std::string_view> subnet) {
    if (auto bad = proto::validate_endpoint_id(id); !bad) return std::unexpected(bad.error().text());
    if (auto refusal = engine_room_refusal(id)) return std::unexpected(*refusal);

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

    auto backlog = store::spool_drain_all(*dir, store::spool_taker_self(store::SpoolTakerLeg::RelayBacklog));
    if (!backlog) {
        msg_listener_close(*listener);
        return std::unexpected(fmt::format("Failed to drain spool backlog: {}", backlog.error().text()));
    }
    return ReadySession(std::move(*listener), std::string(id), std::move(*dir),
                        frames_of(std::move(*backlog)));
}

std::optional<MsgFrame> ready_recv(ReadySession& ready) {
    return msg_listener_recv(ready.listener);
}

std::vector<MsgFrame> ready_poll_spool(ReadySession& ready) {
    // Kept between polls: opening checks the schema, and the connection keeps
    // its prepared statements. A failed claim drops it, so the next poll opens
    // the file afresh.
    if (!ready.spool) {
        auto db = store::spool_open(ready.endpoint_dir);
        if (!db) return {};
        ready.spool = std::move(*db);
    }
    auto rows =
        store::spool_drain_all(*ready.spool, store::spool_taker_self(store::SpoolTakerLeg::RelayBacklog));
    if (!rows) {
        ready.spool.reset();
        return {};
    }
    return frames_of(std::move(*rows));
}

std::vector<MsgFrame> ready_release(ReadySession& ready) {
    std::vector<MsgFrame> taken;
    if (ready.released) return taken;
    ready.released = true;
    // Marker first: a sender that looks now spools instead of connecting.
    remove_ready_marker(ready.endpoint_dir);
    msg_listener_close(ready.listener);
    // Senders that found the row before it went are read to the last one.
    while (auto frame = msg_listener_recv(ready.listener))
        taken.push_back(std::move(*frame));
    for (auto& frame : ready_poll_spool(ready))
        taken.push_back(std::move(frame));
    return taken;
}

std::vector<std::string> ready_message_lines(std::string_view recipient, const MsgFrame& frame) {
    return msg_header_render_cli(recipient, frame.from, frame.body);
}

namespace {

// Prints messages, one flushed write each. When standard output has gone, the
// messages not printed go back to the endpoint's spool, so nothing claimed is
// lost, and false tells the caller to stop.
bool print_messages(const ReadySession& ready, std::vector<MsgFrame> frames, bool terminal) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::string text;
        for (const auto& line : ready_message_lines(ready.id, frames[i])) {
            text += shown_text(line, terminal);
            text += '\n';
        }
        if (!sys::write_std(sys::StdStream::Out, text)) {
            for (std::size_t j = i; j < frames.size(); ++j)
                (void)store::spool_enqueue(ready.endpoint_dir, frames[j].from, frames[j].body);
            return false;
        }
    }
    return true;
}

}  // namespace

int run_ready(const ReadyOptions& options) {
    auto print_status = options.status_line ? options.status_line : status_default;
    auto ready = msg_ready(options.id, options.subnet);
    if (!ready) {
        (void)proto::emit_line(fmt::format("READY_FAIL:{}: {}", options.id, ready.error()));
        return 1;
    }
    advertise_now_touch();
    print_status(fmt::format("READY:{}", options.id));
    const bool terminal = stdout_is_terminal();

    auto pass = [&]() -> bool {
        std::vector<MsgFrame> frames;
        if (auto frame = ready_recv(*ready)) frames.push_back(std::move(*frame));
        for (auto& f : ready_poll_spool(*ready))
            frames.push_back(std::move(f));
        return print_messages(*ready, std::move(frames), terminal);
    };

    bool open = print_messages(*ready, std::move(ready->backlog), terminal);
    if (options.once) {
        if (open) open = pass();
    } else {
        while (open && !options.stop.stop_requested())
            open = pass();
    }
    // With standard output gone, what the release takes goes straight back to the spool.
    (void)print_messages(*ready, ready_release(*ready), terminal);
    if (options.once) advertise_now_touch();
    return 0;
}

}  // namespace vyn::msg
