#pragma once
// One drive of a message through the translation program: the "event" line
// out, its key commands typed into the session's terminal (a line at a time,
// line_typing.hpp) until it commits.
#include <memory>
#include <optional>
#include <string>

#include "vyn/broker/session/lane_session.hpp"
#include "vyn/term/channel.hpp"
#include "vyn/term/keys.hpp"

namespace vyn::term {
class TranslationChild;
}

namespace vyn::broker {

class PtyInputWriter;
class DeliveryEvidence;

enum class DriveOutcomeKind { Committed, CommitMissed, StdoutDisconnected, StdinWriteFailed };
struct DriveOutcome {
    DriveOutcomeKind kind = DriveOutcomeKind::CommitMissed;
    std::string typed;  // Committed: every text of the drive, in order
    // The terminal refused what was typed: nothing after it was typed, and
    // the message is not typed whole (why).
    std::optional<std::string> lost;
    // The program printed a line that is no key command (why): the drive
    // stops there, and the lane is faulted as for a program that ended.
    std::optional<std::string> garbled;
    // What of the drive's typing the terminal has taken.
    std::shared_ptr<DeliveryEvidence> evidence;
    // Nothing typed: the session's line holds a person's keys (person_line.hpp).
    bool persons_line = false;
    // The program sent at least one command for it.
    bool heard = false;
    // The program typed past what the message can become (why): the lane is faulted.
    std::optional<std::string> overran;
};

// Drives one message through the program: holds the controller's input, writes
// the "event" line, types key commands until a commit or the deadline, then
// writes what was held. Typing goes at the pace the terminal takes it (a full
// input queue is waited on, never a loss); the program's commit must have been
// read from it by the deadline, which typing does not move (only the time its
// output waits unread behind what the worker has still to type), and what it
// types for one message is bounded by the message's size. With the session, a line
// longer than the terminal's line buffer is typed whole or not entered (see
// line_typing.hpp); the reason is then the outcome's `lost`.
DriveOutcome drive_translation(PtyInputWriter& input, term::HoldBuffer& hold, term::TranslationChild& child,
                               term::Receiver<term::KeyCmd>& keys, const std::string& message,
                               const LaneSession* session = nullptr);

}  // namespace vyn::broker
