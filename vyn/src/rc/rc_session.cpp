/*
 * Keeps an attached session going until it truly ends, riding out lost connections. Each pass
 * sends the terminal size, runs the interactive loop and looks at how it ended. An end that allows
 * a reconnect drops the link and starts a timed round of attempts with a countdown on the screen;
 * a success feeds the new attachment into the next pass, and a round that runs out ends as Lost.
 * Clock, sleep, negotiation, log and daemon probe can be replaced through the environment, with
 * the real ones used where a hook is unset.
 */
#include "vyn/cli/rc/rc_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <thread>
#include <vector>

#include "vyn/cli/rc/rc_target.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/store/obs_tap.hpp"
#include "vyn/sys/tty_screen.hpp"

namespace vyn::cli::rc {

namespace {

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. The three
// bytes of the ellipsis count as one, which a byte count would get wrong when centring. A
// double-width character also counts as one.
std::size_t rs_char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::chrono::steady_clock::time_point rs_now(const RcSessionEnv& env) {
    return env.now ? env.now() : std::chrono::steady_clock::now();
}

}  // namespace

// Seconds left in the window, rounded up: 1001 ms left gives (1001 + 999) / 1000 = 2, and 1 ms
// left gives 1. The countdown therefore reaches 0 only when the window is over. The early return
// also keeps a negative difference from becoming a huge unsigned number.
std::uint64_t rc_reconnect_secs_left(std::chrono::milliseconds elapsed) {
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(rc_window);
    if (elapsed >= window) return 0;
    const auto left = static_cast<std::uint64_t>((window - elapsed).count());
    return (left + 999) / 1000;
}

// Clears the screen and centres one line. With 24 rows, 80 columns, the label "local daemon" and 9
// seconds the text has 32 characters, so it starts at row 12, column (80 - 32) / 2 + 1 = 25.
// Terminal positions count from 1, hence the lower bound on the row, and a text too wide for the
// screen starts at column 1.
std::string rc_reconnect_screen(std::uint16_t rows, std::uint16_t cols, std::string_view label,
                                std::uint64_t secs_left) {
    const std::string text = fmt::format("Reconnecting to {}\u2026 {}s", label, secs_left);
    const std::uint64_t row = std::max<std::uint64_t>(rows / 2, 1);
    const std::size_t length = rs_char_count(text);
    const std::uint64_t col = length < cols ? (cols - length) / 2 + 1 : 1;
    return fmt::format("\x1b[2J\x1b[H\x1b[{};{}H{}", row, col, text);
}

// The closing line for each kind of end. Every text starts with a line break, so that it does not
// run on from whatever the cursor was left behind. An exit without a known code shows "?".
std::string rc_end_text(const RcEnd& end, std::string_view target) {
    using K = RcEnd::Kind;
    const auto window = rc_window.count();
    switch (end.kind) {
        case K::Exited:
            return fmt::format("\r\n[session '{}' ended ({})]", target,
                               end.code ? std::to_string(*end.code) : std::string("?"));
        case K::Detached:
            return fmt::format("\r\n[detached \u2014 '{}' still running]", target);
        case K::Displaced:
            return fmt::format("\r\n[displaced \u2014 '{}' was taken over by {}]", target, end.by);
        case K::Lost:
            if (end.daemon_down)
                return fmt::format(
                    "\r\n[session '{0}' lost \u2014 the vyn daemon is down and didn't come back within {1}s. rc "
                    "won't auto-start it. Bring it back with `vyn node start`, then `vyn rc {0}`]",
                    target, window);
            return fmt::format(
                "\r\n[{0} and reconnecting to '{1}' didn't succeed within {2}s \u2014 the session may still be "
                "running. Try `vyn rc {1}` again once the node/daemon is back]",
                end.reason, target, window);
        case K::Silent:
            return fmt::format(
                "\r\n[no output from '{0}' \u2014 the session may be dead or wedged. Detached. Try `vyn endpoint "
                "list` for its state, or `vyn go {0}` to get back to it]",
                target);
        case K::NoLiveSession:
            if (end.remote)
                return fmt::format(
                    "\r\n[no live session for '{}' on {} \u2014 it may have ended, or the registry row is stale]",
                    target, *end.remote);
            return fmt::format("\r\n[no live session for '{}']", target);
        // These two have no wording of their own and fall through to the detached text after the
        // switch.
        case K::DaemonDropped:
        case K::Severed:
            break;
    }
    return fmt::format("\r\n[detached \u2014 '{}' still running]", target);
}

// Takes over the attachment and owns the link until it returns. An error from the interactive loop
// is passed up at once, without a reconnect.
std::expected<RcEnd, std::string> rc_session(RcSessionInputs in, const RcSessionEnv& env) {
    RcAttachment current = std::move(in.attachment);
    for (;;) {
        // Sent on every pass, so a link made by a reconnect learns the size as well. A viewer
        // sends none, and a failed send is ignored here.
        if (!in.viewer)
            if (auto size = in.console.size()) (void)current.link->send_resize(size->rows, size->cols);
        // The loop borrows the link and the counter from current, so current must not be replaced
        // while it runs. in.state is the same on each pass and carries over a reconnect.
        auto ended = rc_interactive_loop(RcLoopInputs{*current.link, *current.op_counter, in.input, in.console,
                                                      !in.viewer, in.target, current.remote, in.modes, in.state,
                                                      in.keys});
        if (!ended) return std::unexpected(std::move(ended.error()));
        // Stamped before the return, because the closing text and the caller both ask whether the
        // session was remote.
        ended->remote = current.remote;
        if (!ended->reconnect_class()) return *ended;

        const std::string reason = ended->kind == RcEnd::Kind::DaemonDropped ? "the daemon connection dropped"
                                                                             : "the connection was severed";
        const std::string label = current.remote.value_or("local daemon");
        const std::optional<std::string> remote = current.remote;
        // The old connection goes before the new one is made.
        current.link.reset();
        // The window is measured from here, so each lost connection gets a full window of its own.
        const auto started = rs_now(env);
        std::uint64_t attempt = 0;
        std::optional<RcAttachment> next;
        for (;;) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rs_now(env) - started);
            // Tested before an attempt and not after it: an attempt begun in time may finish late
            // and still count as a success.
            if (elapsed >= rc_window) break;
            ++attempt;
            // Both names pass through rc_log_text so that one attempt stays one line of the log.
            const std::string line = fmt::format("RC_RECONNECT_ATTEMPT endpoint={} target={} attempt={} elapsed_ms={}",
                                                 rc_log_text(in.target), rc_log_text(label), attempt, elapsed.count());
            if (env.reconnect_log)
                env.reconnect_log(line);
            else
                store::obs_text_tap("rc-reconnect.log", line);
            // Asked afresh on each attempt, so the message is centred again after a resize. An
            // unknown size falls back to the default TermSize.
            const auto size = in.console.size().value_or(sys::TermSize{});
            (void)in.console.write(rc_reconnect_screen(size.rows, size.cols, label, rc_reconnect_secs_left(elapsed)));
            (void)in.console.flush();
            if (in.input) {
                bool detach = false;
                // Empties the queue without waiting. Keys typed while the session is away are
                // thrown away instead of being replayed into the new one, but a detach anywhere
                // among them counts.
                for (;;) {
                    auto got = in.input->try_recv();
                    if (got.status != term::RecvStatus::Received) break;
                    if (got.value->detach) detach = true;
                }
                if (detach) return RcEnd::of(RcEnd::Kind::Detached);
            }
            if (in.keys && !in.keys->ended()) {
                // Only a detach counts while the session is away; the rest is dropped as above.
                const int fd = in.keys->fd();
                std::vector<InputItem> items;
                // The wait of 0 ms only asks whether input is there, so this does not hold up the
                // attempts. The ended() test is needed because a closed input stays readable and
                // would keep the loop spinning.
                while (!in.keys->ended()) {
                    auto ready = sys::wait_readable(std::span<const int>(&fd, 1), std::chrono::milliseconds(0));
                    if (!ready || !*ready) break;
                    in.keys->read(items);
                }
                if (std::ranges::any_of(items, [](const InputItem& item) { return item.detach; }))
                    return RcEnd::of(RcEnd::Kind::Detached);
            }
            // Passes neither a client nor a code, so each attempt makes its own connection. The
            // kind of failure is not looked at: every one is retried until the window closes.
            auto negotiated = env.negotiate ? env.negotiate(in.target, in.intent)
                                            : rc_negotiate_intent(in.target, in.intent, std::nullopt, std::nullopt);
            if (negotiated) {
                next = std::move(*negotiated);
                break;
            }
            // A detach typed during this pause takes effect at the start of the next attempt,
            // unless the window has closed by then.
            if (env.sleep)
                env.sleep(std::chrono::seconds(1));
            else
                std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        // Still empty only when the window ran out, since a success leaves the loop with next set.
        if (!next) {
            RcEnd lost = RcEnd::of(RcEnd::Kind::Lost);
            lost.reason = reason;
            // The daemon is blamed only for a local session; for a remote one the state of this
            // machine's daemon would not explain the loss, so the reason text is shown instead.
            const bool alive = env.daemon_alive ? env.daemon_alive() : daemon::daemon_probe_alive();
            lost.daemon_down = !remote && !alive;
            lost.remote = remote;
            return lost;
        }
        current = std::move(*next);
    }
}

}  // namespace vyn::cli::rc
