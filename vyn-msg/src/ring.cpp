/*
 * Sends one message to a target and, when the sender has no perch of its own, sets up a temporary
 * one under the sender's id to wait for a reply. run_ring builds a request, msg_ring carries it
 * out and ring_report turns the RingOutcome into printed lines and an exit code. The temporary
 * perch is created before the message goes out, so a quick reply has somewhere to land, and from
 * then on msg_ring must release it before it returns. If the sender already has a perch, or a
 * directory that ring may not take over, the message is still sent but nothing waits.
 */
#include "vyn/msg/ring.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <thread>

#include "perch_files.hpp"
#include "vyn/msg/inbound.hpp"
#include "vyn/msg/listener.hpp"
#include "vyn/msg/local_send.hpp"
#include "vyn/msg/safe_text.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::msg {

namespace fs = std::filesystem;

namespace {

using Kind = RingOutcome::Kind;

// The error_code overload does not throw for a path that cannot be looked up; it yields false, so
// such a path counts as missing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// What a send leaves under its sender's id: the io-event log, its lock and
// the last-message records. They make no perch, so ring looks past them.
bool is_io_artefact(const std::string& name) {
    // Names must match exactly: a file called "io-events.log.1" would count as real perch content
    // and make the directory occupied.
    return name == "io-events.log" || name == ".io-events.lock" || name == "last-msg-in.json" ||
           name == "last-msg-out.json";
}

// The files ring writes into its one-shot perch, and the spool's.
constexpr std::array perch_files{"ready", "info.json", ".info.lock"};
// Kept apart from perch_files because these may go only when no pending rows are left, while the
// others go whatever the spool holds.
constexpr std::array spool_files{"spool.db", "spool.db-wal", "spool.db-shm", ".has-messages"};

// Best effort: each name has its own error code, so a file that is missing or cannot be removed
// does not stop the rest.
void remove_files(const fs::path& dir, std::span<const char* const> names) {
    for (const char* name : names) {
        std::error_code ec;
        fs::remove(dir / name, ec);
    }
}

// There is no destructor to clean up, so whoever receives one must hand it to ring_perch_release.
struct OneShotPerch {
    fs::path dir;
    bool made_dir = false;  // ring created the directory itself, so it may remove it
};

// msg_ring reports a concurrent failure as PerchExists and any other as PerchFailed, where detail
// becomes part of the printed line.
struct PerchSetupFailure {
    bool concurrent = false;  // the directory or a record appeared meanwhile: nothing of ours to undo
    std::string detail;
};

// Takes the perch for the sender: the directory (made here, unless it holds
// only io artefacts), the record, the marker and the listener. A record that
// appears meanwhile means another process took the id first.
std::expected<std::pair<OneShotPerch, MsgListener>, PerchSetupFailure> ring_perch_create(
    const fs::path& root, std::string_view from, bool dir_exists) {
    auto dir = store::endpoint_dir_in(root, from);
    if (!dir) return std::unexpected(PerchSetupFailure{false, dir.error().text()});
    OneShotPerch perch{*dir, false};
    std::error_code ec;
    // dir_exists is true when only a send's leftovers are there. The directory is then used as it
    // stands and made_dir stays false, so neither undo nor the release removes it.
    if (!dir_exists) {
        if (auto parent = store::create_private_dirs(dir->parent_path()); !parent)
            return std::unexpected(PerchSetupFailure{false, parent.error().code.message()});
        // EEXIST is how a process that took the id after sender_perch_state looked is noticed.
        // Treating the existing directory as success would make two processes share one perch.
        if (auto made = sys::create_dir(*dir, 0700); !made) {
            if (made.error().value() == EEXIST) return std::unexpected(PerchSetupFailure{true, {}});
            return std::unexpected(PerchSetupFailure{false, made.error().message()});
        }
        perch.made_dir = true;
    }
    // Only for failures after the record check has found no other owner, since it deletes
    // info.json by name. The directory removal is not recursive, so a directory that has gained
    // other files stays.
    auto undo = [&](std::string detail) {
        remove_files(perch.dir, perch_files);
        if (perch.made_dir) fs::remove(perch.dir, ec);
        return std::unexpected(PerchSetupFailure{false, std::move(detail)});
    };
    bool someone_else = false;
    // The test for an existing record sits inside the update callback, so looking and writing are
    // one operation. The flag is needed because the returned error alone does not tell a taken id
    // from a failed write.
    auto written = store::info_upsert_locked(
        perch.dir, [&](std::optional<store::InfoJson> current) -> store::IoResult<store::InfoJson> {
            if (current) {
                someone_else = true;
                return std::unexpected(store::IoError::with_text(std::errc::file_exists, "record exists"));
            }
            return store::info_json_new(from, "once", sys::current_pid(), "ring", "ready_agent");
        });
    // Must come before the check of written and must not call undo: the record now there belongs
    // to the other process.
    if (someone_else) return std::unexpected(PerchSetupFailure{true, {}});
    if (!written) return undo(fmt::format("Failed to write info.json: {}", written.error().text()));
    if (auto m = write_ready_marker(perch.dir); !m)
        return undo(fmt::format("Failed to write ready marker: {}", m.error().text()));
    // Bound last, so undo never has a listener to close.
    auto listener = msg_listener_bind_in(root, from, ring_poll);
    if (!listener) return undo(listener.error());
    return std::pair{std::move(perch), std::move(*listener)};
}

// Ends the one-shot perch without losing mail. The marker and the record go
// first, so new senders see no perch; connections already waiting are read and
// kept in the spool with whatever is pending there; the spool stays while it
// holds unclaimed rows. Only the files ring created are removed, and the
// directory only when ring made it and it is empty. Returns the rows kept.
std::uint64_t ring_perch_release(OneShotPerch& perch, MsgListener& listener) {
    remove_ready_marker(perch.dir);
    std::error_code ec;
    fs::remove(store::info_json_in(perch.dir), ec);
    msg_listener_close(listener);
    // Each is acknowledged once it is in the spool; one that cannot be stored
    // is refused, and its sender keeps it.
    while (auto late = msg_listener_take(listener))
        if (store::spool_enqueue(perch.dir, late->frame.from, late->frame.body)) late->receipt.acknowledge();
    remove_files(perch.dir, std::array{".info.lock"});
    // With three rows pending, kept is 3 and both spool and directory stay; with none, the spool
    // files go first, which is what lets the directory be removed below.
    std::uint64_t kept = 0;
    if (path_exists(perch.dir / store::spool_db_name)) {
        auto pending = store::spool_count_pending(perch.dir);
        // A spool that cannot be counted may hold mail: it stays.
        kept = pending ? *pending : 1;
        if (pending && *pending == 0) remove_files(perch.dir, spool_files);
    }
    if (perch.made_dir && kept == 0) fs::remove(perch.dir, ec);  // fails, as it should, when not empty
    return kept;
}

// A failed spool overrides the kind asked for, so callers can pass the outcome they expect. For
// example, PerchExists with a spooled delivery stays PerchExists with spooled set, but with
// SpoolFailed it becomes SpoolFailed and carries the error text.
RingOutcome sent(Kind kind, const Delivery& delivery) {
    RingOutcome out;
    if (delivery.kind == Delivery::Kind::SpoolFailed) {
        out.kind = Kind::SpoolFailed;
        out.detail = delivery.spool_error;
        return out;
    }
    out.kind = kind;
    out.spooled = delivery.kind == Delivery::Kind::Spooled;
    return out;
}

// Adding a huge timeout to now would overflow the clock's signed count, so anything at or beyond
// the room left becomes time_point::max(), in effect no deadline. A timeout of 30 gives now plus
// 30 seconds. The comparison is made unsigned, before secs is converted to a duration.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t secs) {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now);
    if (secs >= static_cast<std::uint64_t>(room.count())) return clock::time_point::max();
    return now + std::chrono::seconds(secs);
}

}  // namespace

// Decides whether ring may use the sender's directory. A directory holding just io-events.log and
// last-msg-out.json is Absent with leftovers; one further unknown file makes it Occupied; no
// entries at all makes it EmptyDir. Record and spool are tested before the listing so that the
// reason names them.
PerchState sender_perch_state(const fs::path& registry_root, std::string_view from) {
    auto dir = store::endpoint_dir_in(registry_root, from);
    if (!dir || !path_exists(*dir)) return {};
    if (path_exists(store::info_json_in(*dir))) return {PerchState::Kind::Occupied, "record", false};
    if (path_exists(*dir / store::spool_db_name)) return {PerchState::Kind::Occupied, "spool", false};
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    // A directory that cannot be opened is taken as occupied, because its content is unknown.
    if (ec) return {PerchState::Kind::Occupied, "unreadable perch dir", false};
    bool artefacts = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return {PerchState::Kind::Occupied, "unreadable perch dir", false};
        if (!is_io_artefact(it->path().filename().string()))
            return {PerchState::Kind::Occupied, "perch content", false};
        artefacts = true;
    }
    // A directory that holds only what a send left behind counts as absent.
    if (artefacts) return {PerchState::Kind::Absent, {}, true};
    return {PerchState::Kind::EmptyDir, {}, false};
}

// An empty body, an unknown target, a refusal and an invalid sender id all return before deliver
// is called, so in those cases nothing has been sent.
RingOutcome msg_ring(const RingRequest& request) {
    RingOutcome out;
    // Emptiness is judged on the prepared body, not on the text as it was given.
    const std::string body = msg_body_prepare(request.body);
    if (body.empty()) return RingOutcome::of(Kind::EmptyMsg);

    fs::path root;
    if (request.registry_root) {
        root = *request.registry_root;
    } else if (auto home_root = store::endpoint_root_dir()) {
        root = *home_root;
    } else {
        return RingOutcome::of(Kind::NoPerch);
    }
    const std::string& target = request.target;
    const std::string& from = request.from;
    const RingDeliver deliver = request.deliver ? request.deliver : RingDeliver(msg_deliver_or_spool);
    // Either sign is enough: a target with a record but no live listener passes, and its message
    // may then end up in the spool.
    if (!perch_has_record_in(root, target) && !perch_is_live_in(root, target))
        return RingOutcome::of(Kind::NoPerch);
    if (request.admit && !request.admit(target, request.caller)) return RingOutcome::of(Kind::Refused);
    // Checked before the sender id is used to look up or build a perch path.
    if (auto bad = proto::validate_endpoint_id(from); !bad) {
        out.kind = Kind::InvalidSender;
        out.detail = bad.error().text();
        return out;
    }

    // A sender that is already listening gets the reply there, so no temporary perch is made.
    if (perch_is_live_in(root, from))
        return sent(Kind::SentToListener, deliver(target, from, body, root));
    auto state = sender_perch_state(root, from);
    if (state.kind == PerchState::Kind::Occupied) {
        out = sent(Kind::PerchExists, deliver(target, from, body, root));
        out.reason = state.reason;
        return out;
    }
    if (state.kind == PerchState::Kind::EmptyDir) {
        out = sent(Kind::StaleDir, deliver(target, from, body, root));
        // The dereference holds because EmptyDir is returned only after the same lookup, with the
        // same root and id, has succeeded.
        out.path = *store::endpoint_dir_in(root, from);
        return out;
    }

    auto perch = ring_perch_create(root, from, state.send_leftovers);
    if (!perch) {
        if (perch.error().concurrent) {
            out = sent(Kind::PerchExists, deliver(target, from, body, root));
            out.reason = "perch created concurrently";
            return out;
        }
        // The message still goes; only the wait is lost.
        out = sent(Kind::PerchFailed, deliver(target, from, body, root));
        // If delivery failed as well, sent has already set SpoolFailed with its own detail, which
        // must not be overwritten.
        if (out.kind == Kind::PerchFailed) out.detail = perch.error().detail;
        return out;
    }
    auto& [oneshot, listener] = *perch;

    // TimedOut is a provisional kind here; only a SpoolFailed result and the spooled flag are
    // used, and the loop below replaces the whole outcome.
    out = sent(Kind::TimedOut, deliver(target, from, body, root));
    // Nothing went out, so no reply can come; the perch is taken down at once.
    if (out.kind == Kind::SpoolFailed) {
        ring_perch_release(oneshot, listener);
        return out;
    }
    // Saved now because out is overwritten when the loop ends.
    const bool spooled = out.spooled;
    // Counted from after the delivery, so a slow hand-over does not shorten the wait for the
    // reply.
    const auto deadline = deadline_after(request.timeout_secs);
    {
        // One connection for the whole wait, so a pass does not check the
        // schema again; it is closed before the release may remove the file.
        auto spool = store::spool_open(oneshot.dir);
        // Listener first, then spool, then the clock: even a timeout of 0 looks once in both
        // places, and a reply found in the last pass wins over the deadline.
        for (;;) {
            if (auto frame = msg_listener_recv(listener)) {
                out = RingOutcome::replied(std::move(*frame));
                break;
            }
            // Without an open connection, the claim goes by directory instead. The outer test is
            // for a failed claim, the inner for an empty spool; both just lead to another pass
            // until the deadline.
            auto row = spool ? store::spool_claim_next(*spool) : store::spool_claim_next(oneshot.dir);
            if (row && *row) {
                out = RingOutcome::replied(MsgFrame{std::move((*row)->first), std::move((*row)->second)});
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                out = RingOutcome::of(spooled ? Kind::QueuedNoReply : Kind::TimedOut);
                break;
            }
            std::this_thread::sleep_for(ring_poll);
        }
    }
    // Set last, since the loop assigns a whole new outcome. It counts mail beyond the one reply
    // returned, and can be above zero after a timeout too.
    out.kept = ring_perch_release(oneshot, listener);
    return out;
}

// Indexed by the enumerator's number, so the words must stay in the declaration order of
// RingOutcome::Kind, and a new kind needs its word at the same position. The views point at string
// literals and so outlive the local array.
std::string_view ring_outcome_word(RingOutcome::Kind kind) {
    constexpr std::array<std::string_view, 12> words{
        "TimedOut", "QueuedNoReply", "Refused", "SentToListener", "PerchExists", "StaleDir",
        "NoPerch",  "EmptyMsg",      "Reply",   "PerchFailed",    "SpoolFailed", "InvalidSender"};
    return words[static_cast<std::size_t>(kind)];
}

namespace {

// The result is dropped: a line that cannot be emitted does not change the exit code.
void err_line(std::string_view text) {
    (void)proto::emit_line(text);
}

}  // namespace

// The code is 0 when the message was handed over, even if no reply came in time, and 1 when it was
// not. PerchFailed is the exception: the message went, but the wait that was asked for could not
// happen.
int ring_report(const RingOutcome& outcome, std::string_view target, std::string_view from,
                std::string_view timeout_text, const std::function<void(std::string_view)>& status_line) {
    auto status = [&](std::string_view text) { status_line ? status_line(text) : err_line(text); };
    auto sent_line = [&](bool spooled) {
        status(spooled ? fmt::format("QUEUED:{}", target) : fmt::format("SENT:{}", target));
    };
    int code = 0;
    switch (outcome.kind) {
        case Kind::Reply: {
            // reply must be set for this kind, as it is when the outcome comes from
            // RingOutcome::replied. The newline is added after shown_text has processed the
            // message.
            std::string text = shown_text(msg_header_render(from, outcome.reply->from, outcome.reply->body),
                                          stdout_is_terminal());
            text += '\n';
            (void)sys::write_std(sys::StdStream::Out, text);
            break;
        }
        case Kind::TimedOut:
            err_line(fmt::format("TIMEOUT:{} did not reply within {}", target, timeout_text));
            break;
        case Kind::QueuedNoReply:
            err_line(
                fmt::format("QUEUED_NO_REPLY:{0} was not listening, so the message is spooled and still "
                            "uncollected — no reply within {1}. It will be delivered when {0} next listens.",
                            target, timeout_text));
            break;
        case Kind::Refused:
            err_line(fmt::format("REFUSED:{}: not delivered (nothing was spooled)", target));
            code = 1;
            break;
        case Kind::SentToListener:
            status(fmt::format("SENT:{} (reply will arrive on your listener)", target));
            break;
        case Kind::PerchExists:
            sent_line(outcome.spooled);
            err_line(
                fmt::format("RING_PERCH_EXISTS:{} already has a perch ({}) — ring will not adopt it, so this "
                            "call does not wait. The reply arrives on your own listener.",
                            from, outcome.reason));
            break;
        case Kind::StaleDir:
            sent_line(outcome.spooled);
            err_line(
                fmt::format("RING_STALE_DIR:{} has an empty perch dir at {} — ring will not reuse or delete "
                            "a dir it did not create, so this call does not wait. If no agent or endpoint "
                            "is starting up under that id, remove the directory by hand and ring again.",
                            from, outcome.path.string()));
            break;
        case Kind::NoPerch:
            err_line(fmt::format("NO_PERCH:{} is not listening", target));
            code = 1;
            break;
        case Kind::EmptyMsg:
            err_line(fmt::format("EMPTY_MSG: refusing to ring {} with an empty message", target));
            code = 1;
            break;
        case Kind::PerchFailed:
            sent_line(outcome.spooled);
            err_line(
                fmt::format("RING_PERCH_FAIL:{}: no reply perch could be set up ({}) — the message was "
                            "handed over, but this call cannot wait for the reply.",
                            from, outcome.detail));
            code = 1;
            break;
        case Kind::SpoolFailed:
            err_line(fmt::format("RING_SPOOL_FAIL:{}: {} — nothing was delivered", target, outcome.detail));
            code = 1;
            break;
        case Kind::InvalidSender:
            err_line(fmt::format("RING_FROM_INVALID:{}: {} — nothing was sent", from, outcome.detail));
            code = 1;
            break;
    }
    // Printed after the main line whatever the kind, without touching the code: a reply with two
    // more rows pending prints the reply, then RING_KEPT with 2, and returns 0.
    if (outcome.kept > 0) {
        err_line(
            fmt::format("RING_KEPT:{0}: {1} more message(s) reached {0} after the reply and stay in its "
                        "spool — `vyn ready {0} --once` collects them.",
                        from, outcome.kept));
    }
    return code;
}

// A missing or empty sender ends here, before a request exists, because the reply would have no id
// to come back to.
int run_ring(const RingOptions& options) {
    if (!options.from || options.from->empty()) {
        err_line(ring_no_self_text);
        return 1;
    }
    // Filled by position, so the order here must follow the order of the fields in RingRequest.
    RingRequest request{options.target,       *options.from,         options.caller, options.body,
                        options.timeout_secs, options.registry_root, options.admit,  options.deliver};
    auto outcome = msg_ring(request);
    return ring_report(outcome, options.target, *options.from, options.timeout_text, options.status_line);
}

}  // namespace vyn::msg
