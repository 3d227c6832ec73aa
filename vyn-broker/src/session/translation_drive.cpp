#include "vyn/broker/session/translation_drive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "vyn/broker/session/inject_tunables.hpp"
#include "vyn/broker/session/line_typing.hpp"
#include "vyn/broker/session/person_line.hpp"
#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/term/translation.hpp"

namespace vyn::broker {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds lane_ms(std::uint64_t value) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

void release_held_input(PtyInputWriter& input, term::HoldBuffer& hold) {
    while (auto batch = hold.take())
        (void)pty_write_plain(input, *batch);
}

}  // namespace

DriveOutcome drive_translation(PtyInputWriter& input, term::HoldBuffer& hold, term::TranslationChild& child,
                               term::Receiver<term::KeyCmd>& keys, const std::string& message,
                               const LaneSession* session) {
    hold.begin();
    // Taken after the hold began: a key of the person's that came before is
    // noted in the line, and one that comes after is held behind the message.
    if (session && session->session && !session->session->person_line.claim()) {
        release_held_input(input, hold);
        DriveOutcome waits;
        waits.persons_line = true;
        return waits;
    }
    if (!term::translation_write_envelope(child, term::ToBinary::event(message))) {
        release_held_input(input, hold);
        DriveOutcome failed;
        failed.kind = DriveOutcomeKind::StdinWriteFailed;
        return failed;
    }
    // The deadline is the program's, for its answer, and typing does not move
    // it: by then its commit must have been read from it (a long message is
    // then typed at whatever pace the terminal takes it). Only while its
    // output waits unread because the worker has not typed what came before
    // does the program wait on us, and then the deadline waits with it.
    const auto commit_deadline = inject_commit_deadline();
    auto deadline = Clock::now() + commit_deadline;
    const auto delays_until = deadline;
    bool answered = false;
    // What the program may type for this message at all.
    const std::size_t budget =
        message.size() * proto::limits::translation_typed_growth + proto::limits::translation_typed_slack;
    std::size_t spent = 0;
    auto evidence = delivery_evidence_new();
    DriveOutcome outcome;
    outcome.evidence = evidence;
    bool committed = false;
    bool disconnected = false;
    // After a write the session refused (its input closed) or a command that
    // could not be read, nothing more of this message is typed; the program's
    // commands are still read up to its commit.
    bool typing = true;
    auto paced = [&](auto&& write) {
        if (!write()) typing = false;
    };
    LineTyping lines(input, session);
    // Some of the line being typed is at the terminal, not yet entered.
    bool line_open = false;
    // A line the message stops typing part-way, whatever stopped it, is
    // wiped from the program's line (the kill-line key of line editors and
    // of the line discipline alike) before anything else is typed: the held
    // keys and the next message then start on a line of their own.
    // Where the wipe's keys may not have cleared it (a program reading keys
    // whose screen does not show the line as it began), the next message is
    // not typed after what is left: the line is held as a person's would be,
    // until the program shows its prompt again.
    auto wipe_line = [&] {
        if (!std::exchange(line_open, false)) return;
        auto wipe = lines.wipe();
        if (wipe == LineTyping::kill_key && session && session->session) session->session->line_left = true;
        (void)pty_write_record_paced(input, PtyWrite::injected(std::move(wipe), PtyWrite::Key, evidence));
        const auto landed = [&] { return evidence->wait_landed(Clock::now() + inject_echo_window()); };
        if (!lines.wiped_clean(landed) && session && session->session)
            session->session->person_line.left_by_lane();
    };
    // A program that read keys for a moment only (one that read a single
    // key) can come and go between two looks at the terminal's mode, and
    // what it left unread as it went back to whole lines is a line of its
    // own that the kill key did not reach: the line editor reads it later.
    // So after such a wipe, the first thing this message types into a
    // program that reads keys is the line editor's own wipe of it.
    bool left_looked = false;
    auto wipe_left = [&] {
        if (std::exchange(left_looked, true) || !session || !session->session) return;
        if (!session->session->line_left.exchange(false)) return;
        if (input.reads_lines() == false)
            (void)pty_write_record_paced(input,
                                         PtyWrite::injected(std::string(LineTyping::editor_kill_keys), PtyWrite::Key,
                                                            evidence));
    };
    // A long line the terminal did not take whole is not entered, and
    // nothing more of the message is typed.
    auto line_done = [&] {
        paced([&] {
            auto refused = lines.line_end([&] { return evidence->wait_landed(); });
            if (!refused) return true;
            if (!outcome.lost) outcome.lost = std::move(*refused);
            wipe_line();
            return false;
        });
    };
    auto type_text = [&](std::string_view text) {
        wipe_left();
        const auto typed = lines.text(text, inject_text_chunk(), [&](std::string_view piece, bool last) {
            if (!pty_write_record_paced(input, PtyWrite::injected(std::string(piece),
                                                                  last ? PtyWrite::LastChunk : PtyWrite::MiddleChunk,
                                                                  evidence)))
                return false;
            line_open = true;
            return true;
        });
        if (typed == LineTyping::Typed::Refused) {
            if (!outcome.lost) outcome.lost = lines.refusal();
            wipe_line();
        }
        return typed == LineTyping::Typed::Done;
    };
    auto answer_in = [&] {
        if (answered) return true;
        answered = keys.any_waiting([](const term::KeyCmd& c) { return c.kind == term::KeyCmd::Kind::Commit; });
        if (answered) deadline = Clock::time_point::max();
        return answered;
    };
    while (true) {
        auto now = Clock::now();
        if (now >= deadline && !answer_in()) {
            if (!keys.sender_waits_for_room()) break;
            deadline = now + commit_deadline;
        }
        auto next = answered ? keys.recv_for(std::chrono::hours(24)) : keys.recv_for(deadline - now);
        if (next.status == term::RecvStatus::Timeout) {
            if (answered || keys.sender_waits_for_room()) continue;
            break;
        }
        if (next.status == term::RecvStatus::Disconnected) {
            disconnected = true;
            break;
        }
        term::KeyCmd& cmd = *next.value;
        outcome.heard = true;
        const std::size_t cost = 1 + (cmd.kind == term::KeyCmd::Kind::Text ? cmd.text.size() : 0) +
                                 (cmd.kind == term::KeyCmd::Kind::Key ? cmd.text.size() : 0);
        if (cmd.kind != term::KeyCmd::Kind::Commit && (spent += cost) > budget) {
            outcome.overran =
                fmt::format("it typed more than {} bytes for a message of {} bytes", budget, message.size());
            break;
        }
        if (cmd.kind == term::KeyCmd::Kind::Lost) {
            // Nothing after garbage is to be trusted: no commit is waited
            // for, and what this message typed of its line is wiped first.
            if (typing) wipe_line();
            outcome.garbled = std::move(cmd.text);
            break;
        } else if (cmd.kind == term::KeyCmd::Kind::Key) {
            if (!typing) continue;
            line_done();
            if (!typing) continue;
            if (auto bytes = term::translate_key_name(cmd.text))
                paced([&] {
                    wipe_left();
                    const bool enters = *bytes == "\r" || *bytes == "\n";
                    if (!pty_write_record_paced(input,
                                                PtyWrite::injected(std::move(*bytes), PtyWrite::Key, evidence)))
                        return false;
                    if (enters) line_open = false;
                    return true;
                });
        } else if (cmd.kind == term::KeyCmd::Kind::Text) {
            if (!typing) continue;
            outcome.typed += cmd.text;
            paced([&] { return type_text(cmd.text); });
        } else if (cmd.kind == term::KeyCmd::Kind::DelayMs) {
            // Delays are the program's own pauses: within its first deadline only.
            const auto left = delays_until - Clock::now();
            const auto asked = lane_ms(std::min<std::uint64_t>(cmd.delay_ms, std::uint64_t{1} << 40));
            if (left > Clock::duration::zero())
                std::this_thread::sleep_for(std::min<Clock::duration>(asked, left));
        } else {
            if (typing) line_done();
            committed = true;
            break;
        }
    }
    // Out of time, or the program's output ended, or it typed past what the
    // message can become, with a line typed in part: wiped, so the next
    // message does not join it.
    if (!committed && (typing || outcome.overran)) wipe_line();
    release_held_input(input, hold);
    if (disconnected)
        outcome.kind = DriveOutcomeKind::StdoutDisconnected;
    else if (committed)
        outcome.kind = DriveOutcomeKind::Committed;
    else
        outcome.kind = DriveOutcomeKind::CommitMissed;
    if (outcome.kind != DriveOutcomeKind::Committed) outcome.typed.clear();
    return outcome;
}

}  // namespace vyn::broker
