#include "vyn/daemon/parked_drain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/lifecycle/io_bus.hpp"
#include "vyn/msg/broker_deliver.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/delivery_turn.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/store/spool_maintenance.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::daemon {

namespace {

// The io bus's MSG_IN for what the broker injected.
msg::InjectedHook publish_msg_in(const std::filesystem::path& endpoint_root, std::uint64_t now_ms) {
    return [endpoint_root, now_ms](std::string_view target, std::string_view sender,
                                   std::string_view framed) {
        auto event = lifecycle::io_event_with_peer(lifecycle::io_event_new(target, "MSG_IN", framed), sender);
        if (auto parsed = proto::parse_event(framed))
            if (auto id = proto::event_attr(*parsed, "msg-id"))
                event = lifecycle::io_event_with_msg_id(std::move(event), std::move(*id));
        lifecycle::io_bus_publish(endpoint_root, event, now_ms);
    };
}

}  // namespace

namespace {

// How long files must stand untouched before their stamp stands for "no write since".
constexpr std::int64_t settled_ns = 1'000'000'000;

std::optional<SpoolFiles> spool_files(const std::filesystem::path& dir) {
    const auto db_path = dir / std::string(store::spool_db_name);
    auto db = sys::file_stamp(db_path);
    if (!db) return std::nullopt;
    SpoolFiles files{*db, {}};
    auto wal = sys::file_stamp(std::filesystem::path(db_path) += "-wal");
    if (wal)
        files.wal = *wal;
    else if (wal.error() != std::errc::no_such_file_or_directory)
        return std::nullopt;
    return files;
}

bool settled(const SpoolFiles& files) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return std::max(files.db.mtime_ns, files.wal.mtime_ns) <= now - settled_ns;
}

// Everything but the spool's count; the endpoint's directory when that is to be asked.
std::optional<std::filesystem::path> drain_may_be_due(const std::filesystem::path& endpoint_root,
                                                      std::string_view id) {
    auto dir = store::endpoint_dir_in(endpoint_root, id);
    if (!dir || !store::is_idle_in(*dir)) return std::nullopt;
    // Never creates a spool for an endpoint that has none.
    if (sys::entry_kind(*dir / std::string(store::spool_db_name), false).value_or(sys::EntryKind::Missing) !=
        sys::EntryKind::File)
        return std::nullopt;
    if (!endpoint_is_broker_hosted_in(id, endpoint_root, endpoint_root)) return std::nullopt;
    return *std::move(dir);
}

}  // namespace

std::optional<SpoolFiles> parked_spool_files(const std::filesystem::path& endpoint_dir) {
    return spool_files(endpoint_dir);
}

bool ParkedDrainMemo::quiet(std::string_view id, const SpoolFiles& now) const {
    std::lock_guard hold(lock_);
    auto it = quiet_.find(id);
    return it != quiet_.end() && it->second == now;
}

void ParkedDrainMemo::note(std::string_view id, std::optional<SpoolFiles> quiet_as) {
    std::lock_guard hold(lock_);
    auto it = quiet_.find(id);
    if (!quiet_as) {
        if (it != quiet_.end()) quiet_.erase(it);
        return;
    }
    if (it != quiet_.end())
        it->second = *quiet_as;
    else
        quiet_.emplace(std::string(id), *quiet_as);
}

bool parked_drain_due(const std::filesystem::path& endpoint_root, std::string_view id) {
    auto dir = drain_may_be_due(endpoint_root, id);
    if (!dir) return false;
    auto pending = store::spool_count_pending_undeferred(*dir);
    return pending && *pending > 0;
}

bool parked_drain_due(const std::filesystem::path& endpoint_root, std::string_view id, ParkedDrainMemo& memo) {
    // A spool remembered quiet has nothing due whatever the endpoint's state,
    // so its two stamps are looked at first: an idle node's pass then reads no
    // record, marker or perch of an endpoint whose spool nobody wrote.
    auto at = store::endpoint_dir_in(endpoint_root, id);
    if (!at) return false;
    const auto before = spool_files(*at);
    if (before && memo.quiet(id, *before)) return false;
    auto dir = drain_may_be_due(endpoint_root, id);
    if (!dir) return false;
    auto pending = store::spool_count_pending_undeferred(*dir);
    const bool due = pending && *pending > 0;
    // Remembered only when nothing wrote while it was counted (the count's
    // own close may fold the log in: then the next look remembers it).
    std::optional<SpoolFiles> quiet;
    if (pending && !due && before && settled(*before) && spool_files(*dir) == before) quiet = before;
    memo.note(id, quiet);
    return due;
}

std::uint64_t inject_into_endpoint(const std::filesystem::path& home,
                                   const std::filesystem::path& endpoint_root, std::string_view target,
                                   std::uint64_t now_ms) {
    if (!endpoint_is_broker_hosted_in(target, endpoint_root, endpoint_root)) return 0;
    auto dir = store::endpoint_dir_in(endpoint_root, target);
    if (!dir || !store::is_idle_in(*dir)) return 0;
    // Alone from the claim to the last answer: a send meanwhile waits, then
    // finds what this drain left behind and queues after it.
    auto turn = store::delivery_turn_drain(*dir);
    if (!turn) return 0;
    // Held while they are tried: a drain killed meanwhile (a sender stopped
    // with Ctrl-C, a brain killed) leaves them waiting for the next claim.
    auto rows =
        store::spool_claim_undeferred(*dir, store::spool_taker_holding(store::SpoolTakerLeg::IdleInject));
    if (!rows) return 0;
    const auto socket = daemon_socket_name_in(home, DaemonSocket::Broker);
    std::uint64_t injected = 0;
    std::vector<std::int64_t> keep;
    std::optional<decltype(store::spool_open(*dir))> settler;
    for (const auto& row : *rows) {
        // After the first miss the rest stay queued, in their order.
        if (!keep.empty()) {
            keep.push_back(row.id);
            continue;
        }
        if (row.body.size() > proto::limits::hosted_message_bytes + proto::limits::hosted_envelope_bytes) {
            // No broker frame carries it: kept, so the mail behind it goes on.
            (void)store::spool_park(*dir, row.id,
                                    fmt::format("{} bytes, above the {} bytes a hosted session takes in one message",
                                                row.body.size(), proto::limits::hosted_message_bytes));
            continue;
        }
        const auto answer = msg::deliver_to_hosted(socket, target, row.from_id, row.body, false, now_ms,
                                                   publish_msg_in(endpoint_root, now_ms), row.id);
        switch (answer.kind) {
            case msg::BrokerAnswer::Kind::Injected:
                ++injected;
                // Written out at once: a drain killed after it never has it
                // typed a second time.
                if (!settler) settler = store::spool_open(*dir);
                if (*settler) {
                    const std::int64_t ids[] = {row.id};
                    (void)store::spool_settle(**settler, ids);
                }
                break;
            case msg::BrokerAnswer::Kind::Parked:
                // The broker marked the row: kept, never typed again.
                break;
            case msg::BrokerAnswer::Kind::Held:
                // The broker took the row over while it types it; what comes
                // after waits for the next drain, behind it.
                ++injected;
                keep.push_back(-1);
                break;
            case msg::BrokerAnswer::Kind::NoAnswer:
            case msg::BrokerAnswer::Kind::NotInjected:
                keep.push_back(row.id);
                break;
        }
    }
    std::erase(keep, -1);
    if (!keep.empty()) (void)store::spool_unclaim(*dir, keep);
    // An ephemeral message had its chance in this drain: what it did not
    // deliver is dropped rather than delivered late.
    auto dropped = store::spool_drop_ephemeral(*dir);
    const std::uint64_t evaporated = dropped ? *dropped : 0;
    if (!rows->empty() || evaporated > 0)
        (void)proto::emit_line(
            fmt::format("IDLE_PARKED_DRAIN:{}: {} injected, {} evaporated", target, injected, evaporated));
    return injected;
}

}  // namespace vyn::daemon
