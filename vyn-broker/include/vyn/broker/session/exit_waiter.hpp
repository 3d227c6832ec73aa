#pragma once
// The end of a hosted session. The terminals' event loop watches the program's
// process handle and reaps it as it ends (so it never lingers as a zombie),
// lets the output reader hand on what the program wrote last, and only then,
// once the spawn has inserted the session's row (or given up inserting it),
// one of a few "session-end" threads shared by all sessions removes the row,
// clears the endpoint's attachment marks and tells the session's controller
// and viewers "exit". A program that ends during start-up therefore never
// leaves a dead row listed. (Without process handles, a thread per session waits.)

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vyn/broker/session/session_state.hpp"
#include "vyn/term/pty.hpp"
#include "vyn/term/pty_reader.hpp"

namespace vyn::broker {

class SessionHost;

// A one-shot signal with a value, waited for by one thread or followed by
// what runs once it opens.
class StartLatch {
  public:
    void open(bool value);
    bool wait();
    // False when the bound passed first.
    bool wait_for(std::chrono::milliseconds bound);
    // Runs `next` once the latch is open: at once on this thread when it is,
    // else on the opener's, after the opening.
    void then(std::function<void()> next);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<bool> value_;
    std::vector<std::function<void()>> next_;
};

struct ExitWaiterArgs {
    SessionHost* host = nullptr;
    LineSink sink;  // empty: standard error
    std::shared_ptr<Session> session;
    std::shared_ptr<term::ChildProcess> child;
    std::string endpoint;
    std::uint64_t session_id = 0;
    // Opened by the spawn: true once the row is in the table, false when it never will be.
    std::shared_ptr<StartLatch> row_inserted;
    // Opened by the output reader when it has handed on its last bytes.
    std::shared_ptr<StartLatch> drained;
    // Owned here so that the reader stops with the session.
    std::shared_ptr<term::PtyReader> reader;
    std::shared_ptr<PtyInputWriter> input;
    // The endpoint's `.idle` marker as the spawn found it, before the program
    // started (`endpoint_idle_marker_time`); none when it was not read.
    std::optional<std::int64_t> idle_marker_at_start;
    // VYN_TEST_EXIT_WAITER_SUPPRESSED: the child is reaped, nothing else happens.
    bool suppressed = false;
    // VYN_TEST_EXIT_WAIT_ERR: the child is reaped, but its status counts as unreadable.
    bool wait_err = false;
};

// How long the waiter lets the reader drain after the program ended: programs it
// left behind may hold the terminal open for ever.
inline constexpr std::chrono::milliseconds exit_drain_bound{2000};

// A program that ends by itself this soon after its session's row went in,
// and was never ready, ended at its start: why is put in its endpoint's
// record (`host_error`), since nobody may be watching its screen. The next
// start clears it. A program that was ready (a message reached it, or its
// adapter reported it idle at its prompt or busy with a command) ended as a
// program does, not at its start.
inline constexpr std::chrono::milliseconds early_exit_window{10'000};

// The time of the endpoint's `.idle` marker, which the adapter's reports
// rewrite (idle at each prompt) or remove (busy at each command): -1 when it
// is not there, none for no endpoint.
std::optional<std::int64_t> endpoint_idle_marker_time(const std::string& endpoint);

// "the hosted program ended at its start with status <code> (its session
// lasted <ms> ms)" ("with no readable status" without one), then " and
// printed:" and its first non-blank lines, one to a line, indented, when it
// printed any.
std::string early_exit_text(std::optional<std::int32_t> code, std::chrono::milliseconds lived,
                            const std::vector<std::string>& screen_rows);

void exit_waiter(ExitWaiterArgs args);
// Arms the session's end, counted by the session host, whose end waits for
// it: on the terminals' loop, or `exit_waiter` on a thread of its own when the
// program's process handle cannot be had.
void exit_waiter_start(ExitWaiterArgs args);

// For a non-empty endpoint: `driven_by` absent, `controlled` false and
// `viewer_count` cleared (no count is 0) in its InfoJson (write errors ignored).
void endpoint_marks_clear(const std::string& endpoint);

}  // namespace vyn::broker
