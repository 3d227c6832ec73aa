/*
 * Attaches this terminal to an endpoint's session and tells the user in plain words why that could
 * not happen or how it ended. A target first passes a chain of checks, from cheap local ones to a
 * probe of the broker, then the connection is negotiated, and then the session loop runs under two
 * guards that put the terminal back. The broker connection opened for the probe is handed on to
 * the negotiation. Most refusals print guidance and return success; an error return is kept for a
 * self-attach, a failed negotiation and a session loop that broke.
 */
#include "vyn/cli/rc/rc_entry.hpp"

#include <fmt/format.h>

#include <thread>

#include "vyn/cli/brokerlink/broker_session.hpp"
#include "vyn/cli/rc/clipboard.hpp"
#include "vyn/cli/rc/negotiate.hpp"
#include "vyn/cli/rc/rc_session.hpp"
#include "vyn/cli/rc/rc_target.hpp"
#include "vyn/cli/wansend/members.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/sys/raw_keys.hpp"
#include "vyn/sys/stdio.hpp"
#include "vyn/sys/terminal.hpp"
#include "vyn/sys/tty_screen.hpp"

namespace vyn::cli {

namespace {

// Guidance goes to standard output; a text without its own line break gets one.
void re_say(std::string_view text) {
    std::string line(text);
    // An empty text prints as a bare line break. The empty test must come first, because back() on
    // an empty string is undefined.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    (void)sys::write_std(sys::StdStream::Out, line);
}

// Why a local endpoint's session ended at its start, as its record says.
std::optional<std::string> re_ended_at_start(std::string_view target) {
    // A missing directory, an unreadable record and a record without host_error all give nullopt,
    // and the caller then prints no reason.
    auto dir = store::endpoint_dir(target);
    if (!dir) return std::nullopt;
    auto record = store::info_read(*dir);
    if (!record || !record->host_error) return std::nullopt;
    return record->host_error;
}

// The node's public key as hex, the form that driven_by and the registry lookup are compared with.
// It is nullopt when the node key cannot be loaded, so callers must cope with not knowing who they
// are.
std::optional<std::string> re_own_node_hex() {
    auto key = store::node_key_load();
    if (!key) return std::nullopt;
    return proto::public_key_hex(proto::signing_key_public(*key));
}

// Reset attributes, reset the scroll region, show the cursor, leave the
// alternate screen, clear, home: the remote program may have left any of them.
constexpr std::string_view re_screen_restore = "\x1b[0m\x1b[r\x1b[?25h\x1b[?1049l\x1b[2J\x1b[H";
// The sequences add up as 4 + 3 + 6 + 8 + 4 + 3 = 28 bytes, so an edit to the string fails the
// build until this count is changed with it.
static_assert(re_screen_restore.size() == 28);
// Mouse reports on in the SGR encoding, so right clicks and the wheel arrive as
// events, and bracketed paste, so a paste arrives as one and is sent on as
// the remote program asked, whatever this terminal was told by its output.
constexpr std::string_view re_input_modes_on = "\x1b[?1000h\x1b[?1006h\x1b[?2004h";
// Every mouse, paste and cursor-key mode rc or the remote program (through its
// output) may have switched on at this terminal, off again.
constexpr std::string_view re_modes_off = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?1l\x1b>";

// Holds raw mode and rc's input modes for the length of a session. The destructor undoes both, so
// an exception out of the session loop still gives the user a working terminal.
class TerminalGuard {
  public:
    TerminalGuard() {
        // A failed enter leaves raw_ empty and the session goes on without raw mode.
        if (auto raw = sys::RawTerminal::enter()) raw_.emplace(std::move(*raw));
        // Both ends must be terminals: the mode sequences go out through standard output and the
        // reports they ask for come back on standard input. modes_ becomes true only when the
        // write succeeded.
        if (sys::stdin_is_terminal() && sys::std_is_terminal(sys::StdStream::Out))
            modes_ = sys::write_std(sys::StdStream::Out, re_input_modes_on).has_value();
    }
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;
    ~TerminalGuard() { exit(); }
    // Whether rc switched its input modes on at this terminal.
    bool input_modes_on() const { return modes_; }
    // May be called more than once: the flag is cleared and the optional emptied on the first
    // call, so the destructor then does nothing. The modes go off before raw mode is dropped, so
    // mouse reports are told to stop before the terminal echoes input again.
    void exit() {
        if (modes_) (void)sys::write_std(sys::StdStream::Out, re_modes_off);
        modes_ = false;
        raw_.reset();
    }

  private:
    std::optional<sys::RawTerminal> raw_;
    bool modes_ = false;
};

// Restores the screen exactly once, either on request or on destruction. Whether standard output
// is a terminal is settled at construction, and redirected output gets no escape sequences.
class ScreenGuard {
  public:
    ScreenGuard() : terminal_(sys::std_is_terminal(sys::StdStream::Out)) {}
    ScreenGuard(const ScreenGuard&) = delete;
    ScreenGuard& operator=(const ScreenGuard&) = delete;
    ~ScreenGuard() { restore(); }
    void restore() {
        if (done_) return;
        // Set before the write, so a write that fails is not tried again by the destructor.
        done_ = true;
        if (terminal_) (void)sys::write_std(sys::StdStream::Out, re_screen_restore);
    }

  private:
    bool terminal_;
    bool done_ = false;
};

// Tells whether the endpoint is up but its terminal belongs to something else. For a bare target
// the local record can settle it; otherwise the registry row must be harness_only and Active or
// Dormant. Without a node key or home directory the answer is false, which leaves the decision to
// the negotiation.
bool re_harness_hosted(std::string_view target, bool bare, const std::optional<store::InfoJson>& info) {
    if (bare && info && info->state == "live_agent" && info->controllable != true && info->status == "online")
        return true;
    auto own = re_own_node_hex();
    auto home = store::home_dir();
    if (!own || !home) return false;
    auto row = wansend::rc_local_instance(*home, *own, target);
    return row && row->harness_only &&
           (row->status == net::registry::Status::Active || row->status == net::registry::Status::Dormant);
}

// The common path of both public commands. With prechecked set, the broker probe, the offline
// check and the harness check are skipped, while the self-attach, engine room and driver checks
// still run. A return without error means the user has been told something, not that a session
// took place.
std::expected<void, std::string> re_attach(std::string_view target, wire::AttachIntent intent, bool prechecked,
                                           const std::optional<std::string>& code) {
    using rc::PrecheckClass;
    // Comes before any connection is made, since a session shown inside itself would feed on its
    // own output.
    if (auto refused = rc::rc_self_attach_refusal(target)) return std::unexpected(std::move(*refused));
    const std::string endpoint = rc::rc_endpoint_part(target);
    // The target is bare when parsing leaves it unchanged. The record and the broker probe below
    // describe endpoints of this machine, so they are consulted for bare targets only.
    const bool bare = endpoint == target;
    const bool engine_room = policy::engineroom::is_engine_room_id(endpoint);

    // The viewer test comes first, so a watch request for an engine room on another node gets the
    // message about watching, not the one about its own node.
    if (engine_room) {
        if (intent == wire::AttachIntent::Viewer) {
            re_say("The engine room has no viewport \u2014 it is never watched, from any machine.\n"
                   "  vyn rc engine-room          to take its controls at this machine");
            return {};
        }
        if (!bare) {
            re_say("The engine room takes its controls from its own node only.\n"
                   "  Run `vyn rc engine-room` on that machine.");
            return {};
        }
    }

    // Read once and used three times: for the driver, the offline test and the harness test. It
    // stays empty for a qualified target or an unreadable record.
    std::optional<store::InfoJson> info;
    if (bare)
        if (auto dir = store::endpoint_dir(endpoint)) info = store::info_read(*dir);
    std::optional<std::string> driver;
    // The driver named in an offline record is ignored, so a name left over from an earlier
    // session cannot hold up a new attach.
    if (info && info->status != "offline") driver = info->driven_by;
    // Only a plain Control request stops here. Viewer and Take pass even when the endpoint is
    // driven, which is why the guidance offers exactly those two.
    if (intent == wire::AttachIntent::Control && bare && driver) {
        const auto own = re_own_node_hex();
        // When the own key is unknown the driver is shown by name, even if it is this machine. The
        // name comes from a record, so it goes through the listing's text filter before it is
        // printed.
        const std::string who = own && *driver == *own ? std::string("another window on this machine")
                                                       : daemon::lifecycle::listing_safe_text(*driver);
        re_say(fmt::format("'{}' is controlled by {}.\n", target, who));
        re_say(fmt::format("  vyn rc {} --view   to watch read-only\n", target));
        re_say(fmt::format("  vyn rc {} --take   to take control (kicks {})\n", target, who));
        return {};
    }

    // Declared outside the probe so that the connection outlives it and can be moved into the
    // negotiation.
    std::optional<wire::BrokerClient> client;
    bool live = false;
    if (!prechecked && bare) {
        if (auto connected = connect_broker_client_polled()) client.emplace(std::move(*connected));
        // This is also the state when no connection could be made. The offline test then decides,
        // and a daemon that is down is reported by the negotiation.
        rc::SessionState state = rc::SessionState::NoSession;
        if (client) {
            switch (broker_session_liveness(*client, endpoint)) {
                case SessionLiveness::Live:
                    state = rc::SessionState::Live;
                    break;
                case SessionLiveness::Defunct:
                    state = rc::SessionState::Defunct;
                    break;
                case SessionLiveness::NoSession:
                // An Unknown answer counts like NoSession: a probe that learned nothing does not
                // refuse the attach by itself.
                case SessionLiveness::Unknown:
                    break;
            }
        }
        const bool offline = info && info->status == "offline";
        switch (rc::rc_precheck_class(state, offline, engine_room && code.has_value())) {
            case PrecheckClass::Live:
                live = true;
                break;
            case PrecheckClass::Defunct:
                re_say(fmt::format(
                    "Endpoint '{}' has a defunct session \u2014 its client process tree is gone. Not attaching.\n",
                    target));
                re_say(rc::rc_suggestion_line(
                    endpoint, fmt::format("  vyn endpoint start {}   to reap it and start a fresh session", endpoint)));
                return {};
            case PrecheckClass::Offline:
                re_say(fmt::format("Endpoint '{}' is offline \u2014 nothing to attach to.\n", target));
                re_say(rc::rc_suggestion_line(endpoint,
                                              fmt::format("  vyn go {}   to bring it back up and attach", endpoint)));
                return {};
            case PrecheckClass::GoOn:
                break;
        }
    }
    // Skipped for a session the probe found live, because a session held by the broker can be
    // attached whatever the record or registry says. This check also covers qualified targets,
    // which the probe above leaves out.
    if (!prechecked && !live && re_harness_hosted(target, bare, info)) {
        re_say(fmt::format("Endpoint '{}' is online but harness-hosted \u2014 vyn does not own its terminal, so there "
                           "is no session to attach.\n",
                           target));
        re_say(fmt::format("  vyn send {} <message>   still reaches it\n", target));
        return {};
    }

    // The client is moved away here and must not be used afterwards. It is empty when the probe
    // was skipped or could not connect.
    auto negotiated = rc::rc_negotiate_intent(target, intent, std::move(client), code);
    if (!negotiated) {
        // Notice and DaemonDown are things to tell the user and end in success. Only Failure
        // becomes an error for the caller.
        switch (negotiated.error().kind) {
            case rc::NegotiateFailure::Kind::Notice:
                re_say(negotiated.error().text);
                return {};
            case rc::NegotiateFailure::Kind::DaemonDown:
                re_say(fmt::format("The vyn daemon isn't running \u2014 nothing to attach to. Start it with `vyn node "
                                   "start`, then `vyn rc {}`.\n",
                                   target));
                return {};
            case rc::NegotiateFailure::Kind::Failure:
                return std::unexpected(negotiated.error().text);
        }
    }

    // Declared outside the block so that the result outlives the guards. The Detached value is
    // only a start value and is replaced by what rc_session returns.
    std::expected<rc::RcEnd, std::string> ended = rc::RcEnd::of(rc::RcEnd::Kind::Detached);
    {
        // The order of these two matters: destruction runs in reverse, so on an exception the
        // screen is restored before the modes and raw mode go, as the explicit calls below do it.
        TerminalGuard terminal;
        ScreenGuard screen;
        auto modes = std::make_shared<rc::MouseModes>();
        // Records whether rc's own write turned bracketed paste on at this terminal, which is not
        // the case when input or output is redirected.
        modes->console_brackets = terminal.input_modes_on();
        // Standard input is read on this thread, in the same wait as the broker
        // connection: a key goes out the moment it is typed, with no hand-over,
        // and nothing reads what is typed once rc has returned.
        rc::KeyReader keys(0, sys::stdin_is_terminal(), modes, rc::rc_paste_clipboard);
        auto console = rc::stdout_console();
        auto state = rc::rc_loop_state_new(intent);
        // The null pointer is the input channel, unused here because keys are read directly. The
        // session borrows the console and the key reader, so both must live until it returns; the
        // mouse modes are shared with the key reader.
        ended = rc::rc_session(rc::RcSessionInputs{std::string(target), intent, intent == wire::AttachIntent::Viewer,
                                                   std::move(*negotiated), nullptr, modes, *console, state, &keys});
        // Both calls must precede the closing messages, since the restore clears the screen and
        // would wipe them.
        screen.restore();
        terminal.exit();
    }
    if (!ended) return std::unexpected(rc::rc_deadline_text(target, ended.error()));
    // A program that ended at its start left why (what it printed) in its
    // record before its end reached us: shown before the end's own line, as
    // a start shows it, since its screen is gone with the session.
    using EndKind = rc::RcEnd::Kind;
    // Only for a local session, as the record is looked up in this machine's endpoint directory.
    if ((ended->kind == EndKind::Exited || ended->kind == EndKind::NoLiveSession) && !ended->remote)
        if (auto why = re_ended_at_start(target))
            re_say(fmt::format("\r\nENDPOINT_RUN_EXITED:{}: {}\n(`vyn endpoint list` shows this until the next "
                               "start)",
                               target, *why));
    re_say(rc::rc_end_text(*ended, target));
    return {};
}

}  // namespace

// View wins over take when both flags are set, so the combination yields the mode that cannot
// control the session.
wire::AttachIntent rc_mode_from_flags(bool view, bool take) {
    if (view) return wire::AttachIntent::Viewer;
    if (take) return wire::AttachIntent::Take;
    return wire::AttachIntent::Control;
}

// For a caller that has done the liveness checks itself. No code can be passed on this path.
std::expected<void, std::string> rc_command_prechecked(std::string_view target, wire::AttachIntent intent) {
    return re_attach(target, intent, /*prechecked=*/true, std::nullopt);
}

std::expected<void, std::string> rc_command(std::string_view target, wire::AttachIntent intent,
                                            const std::optional<std::string>& code) {
    return re_attach(target, intent, /*prechecked=*/false, code);
}

namespace rc {

// What the broker says outweighs the record: a Live session with an offline record is still Live.
// An offline engine room is Offline without a code but GoOn with one, so that the negotiation can
// use the code.
PrecheckClass rc_precheck_class(SessionState state, bool offline, bool engine_room_with_code) {
    if (state == SessionState::Live) return PrecheckClass::Live;
    if (state == SessionState::Defunct) return PrecheckClass::Defunct;
    if (offline && !engine_room_with_code) return PrecheckClass::Offline;
    return PrecheckClass::GoOn;
}

// For an engine room the given text is dropped and replaced, since its way up is `vyn rc` with a
// code. Other endpoints get the text back unchanged.
std::string rc_suggestion_line(std::string_view endpoint, std::string_view text) {
    if (policy::engineroom::is_engine_room_id(endpoint))
        return fmt::format("  vyn rc {}   to bring it up and take its controls (it asks for a member or admin code)",
                           endpoint);
    return std::string(text);
}

std::string rc_deadline_text(std::string_view target, std::string_view error) {
    // Recognises the timeout by a piece of its message. If that wording changes where the error is
    // made, the raw text is shown to the user instead of this advice.
    if (error.find("brain IPC read deadline") == std::string_view::npos) return std::string(error);
    return fmt::format(
        "the daemon didn't answer in time while attaching to '{0}' \u2014 it may be busy or mid-restart. Try `vyn rc "
        "{0}` again; if it keeps happening, `vyn endpoint list` shows the endpoint's state",
        target);
}

}  // namespace rc

}  // namespace vyn::cli
