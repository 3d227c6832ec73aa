#include "vyn/msg/broker_deliver.hpp"

#include <fmt/format.h>

#include <chrono>

#include "vyn/msg/inbound.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/delivery_turn.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/info.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/endpoint_input_records.hpp"

namespace vyn::msg {

namespace {

// How long a delivery waits for the broker's answer.
constexpr std::chrono::milliseconds broker_deliver_bound{10'000};
static_assert(broker_deliver_bound > wire::endpoint_input_answer_bound,
              "the broker answers an inject before its sender stops listening");

}  // namespace

bool endpoint_record_says_hosted_in(std::string_view id, const std::filesystem::path& endpoint_root) {
    auto dir = store::endpoint_dir_in(endpoint_root, id);
    if (!dir) return false;
    // One read of the record answers both questions.
    const auto info = store::info_value_read(*dir);
    auto facts = store::info_facts_of(info);
    if (!facts || !facts->controllable.value_or(false)) return false;
    return store::perch_is_live_by(*dir, info);
}

bool endpoint_record_says_controllable_in(std::string_view id, const std::filesystem::path& endpoint_root) {
    auto dir = store::endpoint_dir_in(endpoint_root, id);
    if (!dir) return false;
    // Hosted once (the broker marks it), or made with an adapter and not
    // started yet: `endpoint start` hosts it, and its mail is typed then.
    auto info = store::info_read(*dir);
    return info && (info->controllable.value_or(false) || !info->adapter.value_or("").empty());
}

bool endpoint_has_listener_in(std::string_view id, const std::filesystem::path& registry_base) {
    return store::registry_lookup_live_address(id, registry_base).has_value();
}

bool endpoint_is_broker_hosted_in(std::string_view id, const std::filesystem::path& endpoint_root,
                                  const std::filesystem::path& registry_base) {
    // The record is asked first: a ready agent's is never controllable, so a
    // send to one costs no registry look-up here (its delivery makes its own).
    // An endpoint with a listener of its own takes messages there.
    return endpoint_record_says_hosted_in(id, endpoint_root) && !endpoint_has_listener_in(id, registry_base);
}

std::string delivery_turn_refused_line(std::string_view target, std::string_view why) {
    return fmt::format("DELIVERY_TURN_REFUSED:{0}: {1} — no delivery into {0} can take its turn there, so the "
                       "messages waiting in its spool are not typed while it stands; move it away and they are "
                       "(it was left as it is)",
                       target, why);
}

BrokerAnswer deliver_in_turn(const std::filesystem::path& endpoint_root, std::string_view target,
                             const std::function<BrokerAnswer()>& deliver,
                             const std::function<void(std::string_view why)>& turn_refused) {
    auto dir = store::endpoint_dir_in(endpoint_root, target);
    if (!dir) return deliver();
    // The broker, which keeps the endpoint's spool open, answers whether
    // older mail waits; the turn keeps a drain from starting meanwhile. A
    // turn no one can take keeps every drain out too, so the message may go
    // without it.
    auto turn = store::delivery_turn_direct(*dir);
    if (!turn && turn_refused) turn_refused(turn.error().text());
    return deliver();
}

BrokerAnswer deliver_via_broker(std::string_view broker_socket, const std::filesystem::path& endpoint_root,
                                std::string_view target, std::string_view sender, std::string_view text,
                                bool native, std::uint64_t now_ms, const InjectedHook& on_injected) {
    // A ready agent has a listener of its own and is never broker-hosted.
    if (!endpoint_is_broker_hosted_in(target, endpoint_root, endpoint_root)) return {};
    return deliver_in_turn(endpoint_root, target, [&] {
        return deliver_to_hosted(broker_socket, target, sender, text, native, now_ms, on_injected);
    });
}

std::expected<wire::BrokerClient, wire::IoError> broker_connect_for_delivery(std::string_view broker_socket,
                                                                            std::uint64_t now_ms) {
    // One request and its answer, read on the caller's thread: a reader thread
    // would cost its start and a hand-over of the answer for nothing.
    return wire::broker_connect_polled(broker_socket, now_ms, broker_deliver_bound);
}

BrokerAnswer deliver_to_hosted_on(wire::BrokerClient& client, std::string_view target, std::string_view sender,
                                  std::string_view text, bool native, const InjectedHook& on_injected,
                                  std::optional<std::int64_t> spool_row, const HandOver* hand_over) {
    std::string framed = msg_header_render(target, sender, text);
    framed += '\n';
    if (hand_over && hand_over->begins) hand_over->begins();
    auto sent = wire::broker_endpoint_input_send(client, target, framed, native, spool_row);
    if (hand_over && hand_over->ends) hand_over->ends(sent.has_value());
    if (!sent) return {};
    auto reply = wire::broker_endpoint_input_answer(client);
    if (!reply) return {};
    // A copy of a message the broker typed (or types) from another request:
    // its readers were shown it then.
    const bool shown = reply->typed_before;
    if (reply->held) {
        // Being typed: what it shows is published as it would be once typed.
        if (on_injected && !shown) on_injected(target, sender, framed);
        return {BrokerAnswer::Kind::Held};
    }
    if (reply->parked) {
        BrokerAnswer parked{BrokerAnswer::Kind::Parked};
        parked.parked = *reply->parked;
        return parked;
    }
    if (!reply->delivered) {
        BrokerAnswer not_injected{BrokerAnswer::Kind::NotInjected, reply->spool_deferred};
        not_injected.behind_waiting = reply->behind_waiting;
        not_injected.persons_line = reply->persons_line;
        not_injected.line_left = reply->line_left;
        return not_injected;
    }
    if (on_injected && !shown) on_injected(target, sender, framed);
    return {BrokerAnswer::Kind::Injected, false};
}

BrokerAnswer deliver_to_hosted(std::string_view broker_socket, std::string_view target, std::string_view sender,
                               std::string_view text, bool native, std::uint64_t now_ms,
                               const InjectedHook& on_injected, std::optional<std::int64_t> spool_row,
                               const HandOver* hand_over) {
    auto client = broker_connect_for_delivery(broker_socket, now_ms);
    if (!client) return {};
    return deliver_to_hosted_on(*client, target, sender, text, native, on_injected, spool_row, hand_over);
}

}  // namespace vyn::msg
