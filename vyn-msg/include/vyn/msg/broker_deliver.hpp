#pragma once
// The broker leg of a local delivery: a message to an endpoint that the
// daemon's broker hosts in a pseudo-terminal is handed to the broker
// ("endpoint-input"), which injects it and says whether it took it. Shared by
// the command line's send and the cross-node receiver.

#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::wire {
class BrokerClient;
struct IoError;
}  // namespace vyn::wire

namespace vyn::msg {

struct BrokerAnswer {
    // Held: still being typed at the broker's bound and kept by the broker in
    // the endpoint's spool until written out (the caller stores no copy).
    // Parked: typed in part and stopped; kept in the spool, never typed again.
    enum class Kind { NoAnswer, Injected, NotInjected, Held, Parked };
    BrokerAnswer() = default;
    BrokerAnswer(Kind k, bool deferred = false) : kind(k), spool_deferred(deferred) {}
    Kind kind = Kind::NoAnswer;
    bool spool_deferred = false;  // NotInjected: the endpoint was active (mid-turn)
    // NotInjected: older messages wait in the endpoint's spool; the broker was not asked.
    bool behind_waiting = false;
    // NotInjected: a person is typing a line at the session's prompt; it waits for that line.
    bool persons_line = false;
    // With persons_line: what an earlier message typed in part left holds it.
    bool line_left = false;
    std::string parked;  // Parked: why
    bool operator==(const BrokerAnswer&) const = default;
};

// A sender's delivery into a hosted session, in its turn: it holds the
// endpoint's delivery turn (shared) while `deliver` asks the broker, which
// answers NotInjected with `behind_waiting` when older messages wait in the
// endpoint's spool, so the caller queues the message behind them. A drain
// holds the turn alone, so nothing overtakes what it claimed. Without a
// readable endpoint directory it delivers as asked. A turn that cannot be had
// (its lock file is not one: a FIFO, a folder, a link) stops every drain of
// the endpoint, so the caller is told why first, naming the file; the message
// still goes, and the broker still queues it behind older ones.
BrokerAnswer deliver_in_turn(const std::filesystem::path& endpoint_root, std::string_view target,
                             const std::function<BrokerAnswer()>& deliver,
                             const std::function<void(std::string_view why)>& turn_refused = {});

// The line that tells a delivery's turn was refused (`why` names the lock
// file), said by a send and by the daemon's drain alike.
std::string delivery_turn_refused_line(std::string_view target, std::string_view why);

// The endpoint's record says the broker hosts it, whether or not its session
// is live now (hosted before, or made with an adapter): what it is sent is
// typed into a session.
bool endpoint_record_says_controllable_in(std::string_view id, const std::filesystem::path& endpoint_root);
// Live (its readiness marker and an online record), with no listener of its
// own, and controllable by its record.
bool endpoint_is_broker_hosted_in(std::string_view id, const std::filesystem::path& endpoint_root,
                                  const std::filesystem::path& registry_base);
// Its two halves, for a caller that does something else between them: the
// record's (controllable, its readiness marker and an online record: a few
// small files) and the registry's (a listener of its own).
bool endpoint_record_says_hosted_in(std::string_view id, const std::filesystem::path& endpoint_root);
bool endpoint_has_listener_in(std::string_view id, const std::filesystem::path& registry_base);

// Called with the injected text once the broker took it (the caller's io bus).
using InjectedHook =
    std::function<void(std::string_view target, std::string_view sender, std::string_view framed)>;

// Told around the hand-over of a message to the broker: `begins` before its
// request is written, `ends` once it was written whole (true: the broker holds
// it from then on, whatever becomes of the sender) or not (nothing reached it
// that it would act on).
struct HandOver {
    std::function<void()> begins;
    std::function<void(bool whole)> ends;
};

// No answer unless the target is broker-hosted and the broker of
// `broker_socket` answers "endpoint-input" within 10 s. The text is framed as
// the inbound header for the target, with a line break. Delivered in its turn
// (deliver_in_turn).
BrokerAnswer deliver_via_broker(std::string_view broker_socket, const std::filesystem::path& endpoint_root,
                                std::string_view target, std::string_view sender, std::string_view text,
                                bool native, std::uint64_t now_ms, const InjectedHook& on_injected = {});

// The same for a caller that has just found the target broker-hosted: the
// look-up is not made again (the broker still refuses a target it does not
// host).
BrokerAnswer deliver_to_hosted(std::string_view broker_socket, std::string_view target, std::string_view sender,
                               std::string_view text, bool native, std::uint64_t now_ms,
                               const InjectedHook& on_injected = {},
                               std::optional<std::int64_t> spool_row = std::nullopt,
                               const HandOver* hand_over = nullptr);

// The connection a delivery asks on, with the delivery's bound on the answer;
// made apart by a caller that connects ahead of its message.
std::expected<wire::BrokerClient, wire::IoError> broker_connect_for_delivery(std::string_view broker_socket,
                                                                            std::uint64_t now_ms);
// deliver_to_hosted on a connection of broker_connect_for_delivery, used for
// this one request.
BrokerAnswer deliver_to_hosted_on(wire::BrokerClient& client, std::string_view target, std::string_view sender,
                                  std::string_view text, bool native, const InjectedHook& on_injected = {},
                                  std::optional<std::int64_t> spool_row = std::nullopt,
                                  const HandOver* hand_over = nullptr);

}  // namespace vyn::msg
