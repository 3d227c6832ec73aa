// One attachment of `vyn rc`, from the moment its attach stream is open until
// it ends: the session's output goes to the console in sequence order, what
// the person types goes back as input records, the remote terminal follows
// the console's size, input-path questions are answered, a seal ceremony is
// laid over the output, and notices are shown. It returns how the attachment
// ended, and the reconnecting session decides what comes next.
//
// The loop reads its attachment through `RcLink` and writes the console
// through `RcConsole`, so that it can run against a scripted stream and an
// in-memory screen as well as a broker connection and a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/rc/client_policy_state.hpp"
#include "vyn/cli/rc/input_paths.hpp"
#include "vyn/cli/rc/key_input.hpp"
#include "vyn/cli/rc/mouse_modes.hpp"
#include "vyn/cli/rc/seal_overlay.hpp"
#include "vyn/net/attach/attach_record.hpp"
#include "vyn/sys/terminal.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::cli::authseam {
class SealAuthenticator;
}

namespace vyn::cli::rc {

// ---- How an attachment ends ---------------------------------------------------------

struct RcEnd {
    enum class Kind { Exited, Detached, Displaced, DaemonDropped, Severed, Lost, Silent, NoLiveSession };
    Kind kind = Kind::Detached;
    std::optional<std::int32_t> code;  // Exited; none when the session reported none
    std::string by;                    // Displaced
    std::string reason;                // Lost
    bool daemon_down = false;          // Lost
    // The remote node's label of the last attachment (none: this node); set by the session.
    std::optional<std::string> remote;
    bool operator==(const RcEnd&) const = default;

    static RcEnd of(Kind kind) { return RcEnd{kind, std::nullopt, {}, {}, false, std::nullopt}; }
    // The ends a reconnect can cure.
    bool reconnect_class() const { return kind == Kind::DaemonDropped || kind == Kind::Severed; }
};

// Both the loop's silence limit and the reconnect window.
inline constexpr std::chrono::seconds rc_window{30};
// The longest wait for one broker event in a turn. What the person types ends
// the wait at once (the link's waker), so this bounds only the checks that
// have no event of their own: the console's size and the stale-client notice.
inline constexpr std::chrono::milliseconds rc_turn_wait{40};
// How long a detach waits for the attach to go live when input was sent before it did.
inline constexpr std::chrono::seconds rc_leave_wait{5};

// ---- What the loop works on ---------------------------------------------------------

struct SealEnrollment {
    std::string pubkey_hex;
    std::string backend_kind;
};

// The attachment's stream as the loop sees it.
class RcLink {
  public:
    virtual ~RcLink() = default;
    virtual std::uint64_t stream_id() const = 0;
    // The next broker event, waiting until `until` at most.
    virtual std::expected<wire::InboundMsg, wire::IoError> next_event(wire::Deadline until) = 0;
    // Records the link decoded itself (an attach served in this process),
    // handed over in order after the bytes of each data event of its stream.
    virtual std::vector<net::attach::AttachRecord> take_records() { return {}; }
    // A chunk of output the link has as bytes (an attach served in this
    // process), handed over before its records; the bytes stay valid until
    // the next call of next_event. None when there is none.
    struct Chunk {
        std::uint64_t seq = 0;
        std::string_view bytes;
    };
    virtual std::optional<Chunk> take_output() { return std::nullopt; }
    // Callable from another thread, also once the link is gone: ends a wait
    // of next_event early (it then answers TimedOut). Empty: nothing can.
    virtual std::function<void()> waker() { return {}; }
    // Also ends a wait of next_event while `fd` is readable (-1: no more);
    // false when this link cannot, and waits end only by their deadline.
    virtual bool watch_input(int fd) {
        (void)fd;
        return false;
    }
    // Whether a wait ended because the watched descriptor was readable since
    // the last asking; none when the link cannot tell, and the loop looks itself.
    virtual std::optional<bool> take_input_ready() { return std::nullopt; }
    virtual std::expected<void, wire::IoError> send_input(std::string_view bytes, std::uint64_t op_id) = 0;
    virtual std::expected<void, wire::IoError> send_resize(std::uint16_t rows, std::uint16_t cols) = 0;
    virtual std::expected<void, wire::IoError> send_seal_code(std::uint64_t ceremony_id,
                                                              std::optional<std::string> code,
                                                              std::optional<std::string> signature_hex,
                                                              std::optional<SealEnrollment> enrollment) = 0;
    virtual std::expected<void, wire::IoError> send_input_paths_reply(const wire::InputPathReply& reply) = 0;
    // Our end of the stream, with no data; its result is not looked at.
    virtual void send_finish() = 0;
    // The terminal hand-over: the broker reads the person's keys and writes
    // the session's output on rc's terminal itself, so rc sleeps through a
    // key and its echo. Offered only on a link to this node's broker; each
    // hand-over ends with one hand-back (the loop takes it after a data event).
    virtual bool hand_offered() const { return false; }
    virtual std::expected<void, wire::IoError> hand_terminal(int terminal_fd, std::uint64_t hand_id,
                                                             std::uint64_t next_seq, std::string_view judged,
                                                             bool paste_brackets) {
        (void)terminal_fd, (void)hand_id, (void)next_seq, (void)judged, (void)paste_brackets;
        return std::unexpected(wire::IoError::invalid_data("no hand-over on this link"));
    }
    virtual std::expected<void, wire::IoError> take_back(std::uint64_t hand_id) {
        (void)hand_id;
        return {};
    }
    virtual std::optional<wire::HandedBackEvent> take_handed_back() { return std::nullopt; }
};

// The link over a broker connection that owns the stream.
std::unique_ptr<RcLink> broker_rc_link(wire::BrokerClient client, std::uint64_t stream_id);

// The console as the loop writes it; errors are the failure's text.
class RcConsole {
  public:
    virtual ~RcConsole() = default;
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
    virtual std::expected<void, std::string> flush() = 0;
    virtual std::optional<sys::TermSize> size() = 0;
    // The terminal written to, when it is one the broker may be handed; -1: none.
    virtual int terminal_fd() const { return -1; }
};

// Standard output.
std::unique_ptr<RcConsole> stdout_console();

// What lives for the whole session, across reconnects.
struct RcLoopState {
    ClientPolicyState policy;
    SentInputLog sent;
    std::shared_ptr<authseam::SealAuthenticator> authenticator;
    // This node's short id (8 hex digits), for a ceremony's platform signing.
    std::function<std::optional<std::string>()> local_node_short;
    std::function<InputPathJobSender()> input_path_worker;
    std::function<std::chrono::steady_clock::time_point()> now;
};

RcLoopState rc_loop_state_new(AttachIntent intent);

struct RcLoopInputs {
    RcLink& link;
    std::atomic<std::uint64_t>& op_counter;
    InputReceiver* input = nullptr;
    RcConsole& console;
    bool controlling = true;
    std::string target;
    std::optional<std::string> remote;
    std::shared_ptr<MouseModes> modes;
    RcLoopState& state;
    // What the person types, read on the loop's thread (instead of `input`).
    KeyReader* keys = nullptr;
};

std::expected<RcEnd, std::string> rc_interactive_loop(RcLoopInputs in);

// Retry, Disconnected or Fatal, by the error's kind.
enum class RcIoClass { Retry, Disconnected, Fatal };
RcIoClass rc_io_error_class(const wire::IoError& error);

}  // namespace vyn::cli::rc
