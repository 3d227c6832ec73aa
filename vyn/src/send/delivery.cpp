// The delivery legs of a send and its one outcome line: the broker (a session
// the daemon hosts), the local messaging service (live, else the spool), and
// the cross-node leg for a target with no perch here. --force-native has a
// leg of its own that never spools.
#include <fmt/format.h>

#include <ranges>
#include <string_view>

#include "vyn/cli/model/translation_printed.hpp"
#include "vyn/cli/send/send.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::cli {

namespace {

using LocalKind = msg::LocalSendOutcome::Kind;

std::string with_seal(std::string line, const std::optional<std::string>& seal) {
    if (seal) line = fmt::format("{} seal={}", line, *seal);
    return line;
}

std::string translation_fault_line(std::string_view target, std::string_view fault) {
    return fmt::format("TRANSLATION_FAULT:{0}: its translation program failed ({1}) — messages wait in its spool; "
                       "fix the adapter's translation program and the session takes it up by itself, then types "
                       "them (no restart needed)",
                       target, fault);
}

// A message stopped before it was typed whole (typed in part, or refused
// before any of it was): kept in the endpoint's spool, never typed again, so
// a caller must not send it again whole either.
std::string parked_line(std::string_view target, std::string_view why, std::string_view text) {
    std::string id = "<id>";
    if (auto event = proto::parse_event(text))
        if (auto named = proto::event_attr(*event, "msg-id")) id = std::move(*named);
    return fmt::format("INJECT_PARKED:{}: stopped before it was typed whole — {}; kept in its spool, never typed "
                       "again (vyn msg show {})",
                       target, why, id);
}

// A message a person's line at the prompt holds: the id to look it up by,
// and what frees it. What an earlier message typed in part left there is
// freed by the program's next prompt or a Ctrl-C, never by a kill key the
// program may take as text, nor by an Enter, which would enter it.
std::string waits_for_line_text(std::string_view target, std::string_view text, bool line_left) {
    std::string id = "<id>";
    if (auto event = proto::parse_event(text))
        if (auto named = proto::event_attr(*event, "msg-id")) id = std::move(*named);
    if (line_left)
        return fmt::format("WAITS_FOR_LINE:{0}: an earlier message typed in part is left at its prompt — the "
                           "message waits in its spool and is typed once the program drops that line (vyn msg "
                           "show {1}; to free it without entering that text: `vyn rc {0}`, then Ctrl-C)",
                           target, id);
    return fmt::format("WAITS_FOR_LINE:{0}: a person is typing a line at its prompt — the message waits in its "
                       "spool and is typed once that line is entered or cleared (vyn msg show {1}; to free it: "
                       "`vyn rc {0}`, then Enter, or Ctrl-U to clear the line)",
                       target, id);
}

// The broker kept the message in the spool: still being typed (queued, not
// to be stored a second time), or typed in part and parked (not delivered).
// A broker leg the broker declined leaves an interrupt waiting until the
// send has kept the message itself, or not: said here, on every way out.
class LegSettle {
  public:
    explicit LegSettle(const SendServices& s) : s_(s) {}
    ~LegSettle() { settle(false); }
    LegSettle(const LegSettle&) = delete;
    LegSettle& operator=(const LegSettle&) = delete;
    void settle(bool kept) {
        if (done_) return;
        done_ = true;
        if (s_.broker_leg_settled) s_.broker_leg_settled(kept);
    }

  private:
    const SendServices& s_;
    bool done_ = false;
};

// Where the message of a plain send is, told to what an interrupt says as
// the send goes on; the outcome line, once out, is the last word. Services
// that keep no such note have only the broker leg's.
class StageNote {
  public:
    StageNote(std::string_view target, const SendServices& s) : target_(target), s_(s), leg_(s) {
        set(SendStage::Unsent);
    }
    ~StageNote() { set(SendStage::Said); }
    StageNote(const StageNote&) = delete;
    StageNote& operator=(const StageNote&) = delete;
    void set(SendStage stage) {
        if (s_.send_stage)
            s_.send_stage(target_, stage);
        else if (stage != SendStage::Unsent && stage != SendStage::Keeping)
            leg_.settle(stage == SendStage::Kept || stage == SendStage::Delivered);
    }
    void after_local(LocalKind kind, bool active_only) {
        switch (kind) {
            case LocalKind::Live:
                return set(SendStage::Delivered);
            case LocalKind::Spooled:
                return set(SendStage::Kept);
            case LocalKind::NoPerch:
                return set(active_only ? SendStage::Unsent : SendStage::CrossNode);
            case LocalKind::Empty:
            case LocalKind::SpoolFailed:
                return set(SendStage::Unsent);
        }
    }

  private:
    std::string_view target_;
    const SendServices& s_;
    LegSettle leg_;
};

SendExit kept_by_broker(std::string_view target, const BrokerAnswer& answer, std::string_view text,
                        const std::optional<std::string>& seal, const SendServices& s) {
    if (answer.kind == BrokerAnswer::Kind::Held) {
        s.outcome_line(with_seal(fmt::format("QUEUED:{}", target), seal));
        return SendExit::success();
    }
    s.diagnostic_line(parked_line(target, answer.parked, text));
    return SendExit::failure();
}

SendExit force_native_leg(std::string_view target, std::string_view sender, std::string_view text,
                          const std::optional<std::string>& seal, const SendServices& s) {
    auto undelivered = [&](std::string_view why) {
        s.diagnostic_line(fmt::format("FORCE_NATIVE_UNDELIVERED:{}: {}", target, why));
        return SendExit::failure();
    };
    if (text.empty())
        return undelivered("empty message (leg=empty) — --force-native is binary-or-nothing (not spooled)");
    if (!s.daemon_probe_alive())
        return undelivered(
            "daemon not running — no broker to inject through (leg=cli-gate-no-daemon); --force-native is "
            "binary-or-nothing (not spooled)");
    // Not spooled, whatever the broker answers: nothing kept but by the broker.
    LegSettle settle(s);
    const BrokerAnswer answer = s.endpoint_is_broker_hosted(target)
                                    ? s.deliver_via_broker(target, sender, text, /*native=*/true)
                                    : BrokerAnswer{};
    switch (answer.kind) {
        case BrokerAnswer::Kind::NoAnswer:
            return undelivered(
                "not a broker-hosted controllable endpoint, or the broker was unreachable "
                "(leg=cli-gate-not-hosted); --force-native is binary-or-nothing (not spooled)");
        case BrokerAnswer::Kind::Injected:
            s.outcome_line(with_seal(fmt::format("SENT:{}", target), seal));
            return SendExit::success();
        case BrokerAnswer::Kind::Held:
        case BrokerAnswer::Kind::Parked:
            return kept_by_broker(target, answer, text, seal, s);
        case BrokerAnswer::Kind::NotInjected:
            break;
    }
    if (answer.persons_line)
        return undelivered(
            "a person is typing a line at its prompt (leg=persons-line); --force-native is binary-or-nothing "
            "(not spooled)");
    if (answer.behind_waiting)
        return undelivered(
            "older messages wait in its spool and would be overtaken (leg=behind-spooled); --force-native is "
            "binary-or-nothing (not spooled)");
    if (answer.spool_deferred)
        return undelivered(
            "broker spooled — endpoint is ACTIVE (mid-turn, no idle inject window) "
            "(leg=broker-spooled-active); "
            "--force-native is binary-or-nothing (not spooled)");
    return undelivered(
        "broker spooled — no working translation binary (idle but faulted/absent, or no hosted session) "
        "(leg=broker-spooled-no-binary); --force-native is binary-or-nothing (not spooled)");
}

// The target without its node qualifier: the outcome names the node the
// handshake proved once, never beside the name it was addressed by.
std::string_view wan_target_unqualified(std::string_view target) {
    if (auto addr = proto::parse_qualified_addr(target); addr && addr->node) return target.substr(0, target.rfind('@'));
    return target;
}

SendExit wide_area_leg(std::string_view target, std::string_view sender,
                       const std::optional<std::string>& caller, std::string_view origin,
                       std::string_view text, const SendServices& s) {
    const WanSendOutcome out = s.wan_send_cli(target, sender, caller, origin, text);
    using K = WanSendOutcome::Kind;
    if (!out.warning.empty()) s.diagnostic_line(out.warning);
    const std::string_view shown = wan_target_unqualified(target);
    switch (out.kind) {
        case K::Delivered:
            if (out.word == "delivered")
                s.outcome_line(fmt::format("SENT(WAN):{}@{}", shown, out.node));
            else
                s.outcome_line(fmt::format("SENT(WAN):{}@{} ({})", shown, out.node, out.word));
            return SendExit::success();
        case K::Parked: {
            // The peer's words, cut to a bound and with no key of their own.
            std::string why = out.text.substr(0, proto::limits::wan_parked_reason_bytes);
            for (char& c : why)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
            if (why.empty()) why = "its session stopped taking it";
            s.diagnostic_line(parked_line(fmt::format("{}@{}", shown, out.node), why, text));
            break;
        }
        case K::Refused:
            s.diagnostic_line(fmt::format("WAN_REFUSED:{}@{} — the receiver denied the message (access gate)",
                                          shown, out.node));
            break;
        case K::NoPerch:
            s.diagnostic_line(fmt::format(
                "WAN_NO_PERCH:{} — no perch on {} (stale route? the endpoint may have moved or stopped)",
                target, out.node));
            break;
        case K::Unconfirmed:
            s.diagnostic_line(
                fmt::format("WAN_UNCONFIRMED:{}@{} — delivery not confirmed (peer did not ack; it may be "
                            "offline or on an old "
                            "version)",
                            shown, out.node));
            break;
        case K::PeerSilent:
            // Accepted is said only of a message the node's transport acknowledged.
            if (out.unacknowledged)
                s.diagnostic_line(
                    fmt::format("WAN_PEER_SILENT:{}@{} - the message went out and no answer came within the "
                                "reply budget; delivery is NOT confirmed (that node may be offline or cut off)",
                                shown, out.node));
            else
                s.diagnostic_line(
                    fmt::format("WAN_PEER_SILENT:{}@{} - the node accepted the message and never answered within "
                                "the reply budget; "
                                "delivery is NOT confirmed (that node may be wedged or overloaded)",
                                shown, out.node));
            break;
        case K::Ambiguous:
            s.diagnostic_line(fmt::format("AMBIGUOUS:{} — {}", target, out.text));
            break;
        case K::NotRemote:
            s.diagnostic_line(fmt::format("NO_PERCH:{} is not listening", target));
            break;
        case K::Excluded:
            s.diagnostic_line(
                fmt::format("EXCLUDED:{} — this node holds evidence of {}, but your own visibility settings "
                            "exclude it here; "
                            "nothing is missing at the far end",
                            target, target));
            break;
        case K::Failed:
            s.diagnostic_line(fmt::format("WAN_FAIL:{} — {}", target, out.text));
            break;
    }
    // The peer may hold the message: not a failure, and a caller must be able
    // to tell it from one before it retries.
    if (out.kind == K::Unconfirmed || out.kind == K::PeerSilent) return SendExit::not_confirmed();
    return SendExit::failure();
}

}  // namespace

SendExit deliver_message(const SendRequest& request, std::string_view sender,
                         const std::optional<std::string>& caller, std::string_view origin,
                         std::string_view text, const std::optional<std::string>& seal,
                         const SendServices& s) {
    const std::string& target = request.target;
    if (request.force_native) return force_native_leg(target, sender, text, seal, s);

    const std::string_view window = request.active_only ? store::window_active_only
                                    : request.idle_only ? store::window_idle_only
                                                        : store::window_default;
    // Both the broker leg and the idle nudge are for endpoints the broker
    // hosts, and ask whether a daemon answers; one probe serves the whole send,
    // and a send to any other endpoint probes nothing (a wedged daemon would
    // make it wait out the probe's bound).
    std::optional<bool> hosted, alive;
    auto broker_hosted = [&] {
        if (!hosted) hosted = s.endpoint_is_broker_hosted(target);
        return *hosted;
    };
    auto daemon_alive = [&] {
        if (!alive) alive = s.daemon_probe_alive();
        return *alive;
    };

    // Typed into its session only through one broker frame: a larger message
    // could never be typed, and would wait in the spool ahead of everything.
    // The body was held to the bound as it was read; this is its element.
    if (text.size() > proto::limits::hosted_message_bytes + proto::limits::hosted_envelope_bytes &&
        broker_hosted()) {
        s.diagnostic_line(fmt::format("MSG_TOO_LARGE:{}: the message is {} bytes, above the {} bytes a hosted "
                                      "session takes in one message — nothing was sent (split it)",
                                      target, text.size(), proto::limits::hosted_message_bytes));
        return SendExit::failure();
    }
    bool delivered = false;
    bool waits_for_line = false;
    bool line_left = false;
    StageNote stage(target, s);
    if ((request.prefer_native || !request.active_only) && !text.empty() && broker_hosted() && daemon_alive()) {
        const BrokerAnswer answer = s.deliver_via_broker(target, sender, text, request.prefer_native);
        waits_for_line = answer.persons_line;
        line_left = answer.line_left;
        switch (answer.kind) {
            case BrokerAnswer::Kind::Injected:
                delivered = true;
                break;
            case BrokerAnswer::Kind::Held:
            case BrokerAnswer::Kind::Parked:
                return kept_by_broker(target, answer, text, seal, s);
            case BrokerAnswer::Kind::NoAnswer:
            case BrokerAnswer::Kind::NotInjected:
                break;
        }
    }

    msg::LocalSendOutcome local = msg::LocalSendOutcome::of(LocalKind::Live);
    if (!delivered) {
        stage.set(SendStage::Keeping);
        local = s.msg_send_local(target, sender, text, window, request.ephemeral);
        // Kept (or not) from here: an interrupt that waited says so now, and
        // one during the drain below says the message waits in the spool.
        stage.after_local(local.kind, request.active_only);
        if (local.kind == LocalKind::Spooled && !request.active_only && s.endpoint_is_idle(target) &&
            broker_hosted() && daemon_alive() && s.inject_into_endpoint(target) > 0)
            local = msg::LocalSendOutcome::of(LocalKind::Live);
    }

    switch (local.kind) {
        case LocalKind::Live:
            s.outcome_line(with_seal(fmt::format("SENT:{}", target), seal));
            return SendExit::success();
        case LocalKind::Spooled: {
            const std::string_view word = request.active_only ? "DEFERRED"
                                          : request.idle_only ? "QUEUED(idle-only)"
                                                              : "QUEUED";
            if (waits_for_line)
                s.diagnostic_line(waits_for_line_text(target, text, line_left));
            // Queued because the session cannot be typed into, or because the
            // endpoint cannot start: the sender is told why, and what mends
            // it, before the outcome, not left to wait for nothing.
            // With no daemon the record's fault is stale (a stop ends the
            // program) and nothing is typed at all: that is what is said.
            std::optional<std::string> why;
            const bool daemon_down = broker_hosted() && s.daemon_down_line && !daemon_alive();
            if (daemon_down) {
                s.diagnostic_line(s.daemon_down_line(target));
            } else if (broker_hosted() && s.translation_fault_of) {
                if (auto fault = s.translation_fault_of(target)) {
                    why = translation_fault_line(target, *fault);
                    if (auto dir = store::endpoint_dir_in(s.endpoint_root, target))
                        *why += translation_printed_block(*dir, "  ");
                }
            }
            if (!why && s.start_blocker_of) why = s.start_blocker_of(target);
            if (!why && !daemon_down && s.waits_for_start_of) why = s.waits_for_start_of(target);
            // What an ended program printed is on lines of their own, as the
            // start and the listing show it: each goes out as one line.
            if (why)
                for (const auto piece : std::views::split(std::string_view(*why), '\n'))
                    s.diagnostic_line(std::string_view(piece.begin(), piece.end()));
            s.outcome_line(with_seal(fmt::format("{}:{}", word, target), seal));
            return SendExit::success();
        }
        case LocalKind::NoPerch:
            if (request.active_only) {
                s.diagnostic_line(
                    fmt::format("NO_PERCH:{} is not listening (active-only stays local-only)", target));
                return SendExit::failure();
            }
            return wide_area_leg(target, sender, caller, origin, text, s);
        case LocalKind::Empty:
            s.diagnostic_line(fmt::format("EMPTY_MSG: refusing to send empty message to {}", target));
            return SendExit::failure();
        case LocalKind::SpoolFailed:
            // Nothing was stored: saying QUEUED here would lose the message silently.
            s.diagnostic_line(fmt::format("SPOOL_FAIL:{}: {} (not delivered, nothing was queued)", target,
                                          local.spool_error));
            return SendExit::failure();
    }
    return SendExit::failure();
}

msg::Delivery deliver_for_ring(std::string_view target, std::string_view sender, std::string_view text,
                               const std::filesystem::path& endpoint_root, const SendServices& s) {
    const bool hosted = !text.empty() && s.endpoint_is_broker_hosted(target) && s.daemon_probe_alive();
    LegSettle settle(s);
    bool waits_for_line = false;
    bool line_left = false;
    if (hosted) {
        const BrokerAnswer answer = s.deliver_via_broker(target, sender, text, /*native=*/false);
        if (answer.kind == BrokerAnswer::Kind::Injected) return {msg::Delivery::Kind::Live, {}};
        if (answer.kind == BrokerAnswer::Kind::Held) return {msg::Delivery::Kind::Spooled, {}};
        if (answer.kind == BrokerAnswer::Kind::Parked)
            return {msg::Delivery::Kind::SpoolFailed, parked_line(target, answer.parked, text)};
        waits_for_line = answer.persons_line;
        line_left = answer.line_left;
    }
    msg::Delivery delivery = msg::msg_deliver_or_spool(target, sender, text, endpoint_root);
    settle.settle(delivery.kind == msg::Delivery::Kind::Live || delivery.kind == msg::Delivery::Kind::Spooled);
    if (delivery.kind == msg::Delivery::Kind::Spooled && hosted && s.endpoint_is_idle(target) &&
        s.inject_into_endpoint(target) > 0)
        return {msg::Delivery::Kind::Live, {}};
    // Said as the wait begins: the ring's last line tells only that no reply
    // came, and the endpoint is there, its mail held by the line at its
    // prompt, not away.
    if (delivery.kind == msg::Delivery::Kind::Spooled && waits_for_line && s.diagnostic_line)
        s.diagnostic_line(waits_for_line_text(target, text, line_left));
    return delivery;
}

}  // namespace vyn::cli
