#include "vyn/net/pairing/meet.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <array>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "vyn/net/discovery/dht.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/net/quic/async.hpp"
#include "vyn/net/quic/relay.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net {

// Held in the window's coroutine frame, so not in an unnamed namespace.
namespace meet_detail {

// One probe's outcome inside the window's group: an address or a failure.
struct MeetProbeOutcome {
    std::optional<proto::EndpointAddr> addr;
    std::optional<MeetError> error;
    // The dial failed while no other of the probe ran, and before the next
    // look-up began: the looks still to come are not made.
    bool alone = false;
};

// The group ends its other probes once one has brought an address; a failed
// probe leaves the others running.
struct MeetCancelOnAddress {
    asio::cancellation_type_t operator()() const noexcept { return asio::cancellation_type::all; }
    asio::cancellation_type_t operator()(const std::exception_ptr& failed,
                                         const MeetProbeOutcome& outcome) const noexcept {
        return !failed && outcome.addr ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
};

// The attempts of one identity's probe end together once one has brought an
// address, or once one failed with none other running or begun after it.
struct MeetCancelOnAnswer {
    asio::cancellation_type_t operator()() const noexcept { return asio::cancellation_type::all; }
    asio::cancellation_type_t operator()(const std::exception_ptr& failed,
                                         const MeetProbeOutcome& outcome) const noexcept {
        return !failed && (outcome.addr || outcome.alone) ? asio::cancellation_type::all
                                                          : asio::cancellation_type::none;
    }
};

}  // namespace meet_detail

namespace {

using asio::awaitable;
using asio::use_awaitable;

constexpr std::string_view meet_alpn_pair = "vyn-core/pair/0";

std::string meet_exception_text(const std::exception_ptr& failed) {
    try {
        std::rethrow_exception(failed);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

MeetError meet_protocol(std::string_view what, const quic::StreamError& e) {
    return MeetError::protocol(fmt::format("{}: {}", what, e.text()));
}

// The exchange on a meet connection: the probe, then the member's address.
awaitable<std::expected<proto::EndpointAddr, MeetError>> meet_exchange(const quic::Connection& conn) {
    auto bi = co_await quic::async_open_bi(conn, use_awaitable);
    if (!bi) co_return std::unexpected(meet_protocol("open_bi", bi.error()));
    static constexpr std::array<std::uint8_t, 1> probe{meet_probe_byte};
    if (auto wrote = co_await quic::async_write_all(bi->send, probe, use_awaitable); !wrote)
        co_return std::unexpected(meet_protocol("write probe", wrote.error()));
    if (auto done = co_await quic::async_finish(bi->send, use_awaitable); !done)
        co_return std::unexpected(meet_protocol("finish probe", done.error()));
    auto word = co_await quic::async_read_exact(bi->recv, 4, use_awaitable);
    if (!word) co_return std::unexpected(meet_protocol("read len", word.error()));
    auto len = meet_reply_length(std::span<const std::uint8_t, 4>(word->data(), 4));
    if (!len) co_return std::unexpected(len.error());
    auto body = co_await quic::async_read_exact(bi->recv, *len, use_awaitable);
    if (!body) co_return std::unexpected(meet_protocol("read addr", body.error()));
    co_return meet_reply_addr(*body);
}

}  // namespace

void meet_record_without(proto::EndpointAddr& record, const std::vector<sys::SocketAddr>& via) {
    std::erase_if(record.addrs, [&](const sys::SocketAddr& a) { return std::ranges::find(via, a) != via.end(); });
    std::erase_if(record.relays, [&](const std::string& r) {
        const auto a = quic::relay_entry_addr(r);
        return a && std::ranges::find(via, *a) != via.end();
    });
}

namespace {

// Every member of the subnet holds the meet identity, and a dial of it keeps
// whichever member's handshake completes first. A member named in `passed`
// answered before but its node could not be reached: its answer is put
// aside, and the record's other addresses are dialled without the one it
// came through, until another member answers or none is left.
awaitable<std::expected<proto::EndpointAddr, MeetError>> meet_probe_steps(quic::Endpoint endpoint,
                                                                          proto::NodePublicKey meet_id,
                                                                          std::vector<proto::NodePublicKey> passed) {
    proto::EndpointAddr target{meet_id, {}};
    bool looked_up = false;
    for (;;) {
        auto conn = co_await quic::endpoint_connect(endpoint, target, std::string(alpn_pair_meet), use_awaitable);
        if (!conn) co_return std::unexpected(MeetError::of_endpoint(conn.error()));
        auto addr = co_await meet_exchange(*conn);
        if (!addr) co_return std::unexpected(addr.error());
        conn->close(0, meet_close_reason);
        // The join dials the member's node next, and may look it up.
        discovery::dht_lookup_wanted(addr->id);
        if (std::ranges::find(passed, addr->id) == passed.end()) co_return std::move(*addr);
        if (!looked_up) {
            target = co_await quic::async_resolve(endpoint, meet_id, use_awaitable);
            looked_up = true;
        }
        // Each turn takes an address out of the record (which its own bound
        // keeps small), so the turns end.
        const auto before = target.addrs.size() + target.relays.size();
        meet_record_without(target, quic::connection_peer_addr(*conn).addrs);
        const auto left = target.addrs.size() + target.relays.size();
        if (left == 0 || left == before)
            co_return std::unexpected(MeetError::protocol(std::string(meet_only_passed_text)));
    }
}

}  // namespace

// Held in the probe's coroutine frames, so not in an unnamed namespace.
namespace meet_detail {

// What the attempts of one identity's probe share: how many have begun and
// how many of those still run.
struct MeetAttempts {
    std::atomic<std::size_t> begun{0};
    std::atomic<std::size_t> running{0};
};

}  // namespace meet_detail

namespace {

using meet_detail::MeetAttempts;

// The look-up and dial number `index` of `meet_id`, begun `index` times
// `meet_relook` into the probe and ending with it.
awaitable<meet_detail::MeetProbeOutcome> meet_probe_attempt(quic::Endpoint endpoint, proto::NodePublicKey meet_id,
                                                            std::size_t index, std::shared_ptr<MeetAttempts> attempts,
                                                            std::vector<proto::NodePublicKey> passed) {
    meet_detail::MeetProbeOutcome out;
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(meet_relook * index);
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            out.error = MeetError::protocol("meet probe cancelled");
            co_return out;
        }
    }
    attempts->begun.store(index + 1);
    attempts->running.fetch_add(1);
    auto got = co_await meet_probe_once(std::move(endpoint), meet_id,
                                        std::chrono::milliseconds(meet_probe_bound) - delay, std::move(passed));
    const bool last_running = attempts->running.fetch_sub(1) == 1;
    if (got) {
        out.addr = std::move(*got);
    } else {
        out.error = std::move(got.error());
        out.alone = last_running && attempts->begun.load() == index + 1;
    }
    co_return out;
}

}  // namespace

namespace meet_detail {

// The number of look-ups one identity's probe may make: one at once and one
// every `meet_relook` after it, within the bound.
constexpr std::size_t meet_looks = static_cast<std::size_t>(meet_probe_bound / meet_relook);

template <std::size_t... I>
awaitable<meet_detail::MeetProbeOutcome> meet_probe_looks(quic::Endpoint endpoint, proto::NodePublicKey meet_id,
                                                          std::vector<proto::NodePublicKey> passed,
                                                          std::index_sequence<I...>) {
    auto ex = co_await asio::this_coro::executor;
    auto attempts = std::make_shared<MeetAttempts>();
    auto result = co_await asio::experimental::make_parallel_group(
                      asio::co_spawn(ex, meet_probe_attempt(endpoint, meet_id, I, attempts, passed),
                                     asio::experimental::deferred)...)
                      .async_wait(meet_detail::MeetCancelOnAnswer(), use_awaitable);
    const auto& order = std::get<0>(result);
    const std::array<std::exception_ptr, sizeof...(I)> failed{std::get<1 + 2 * I>(result)...};
    std::array<meet_detail::MeetProbeOutcome*, sizeof...(I)> outs{&std::get<2 + 2 * I>(result)...};
    meet_detail::MeetProbeOutcome last;
    for (const auto i : order) {
        if (failed[i]) {
            last = {};
            last.error = MeetError::protocol("probe task: " + meet_exception_text(failed[i]));
            continue;
        }
        if (outs[i]->addr || outs[i]->alone) {
            outs[i]->alone = false;
            co_return std::move(*outs[i]);
        }
        last = std::move(*outs[i]);
    }
    co_return last;
}

}  // namespace meet_detail

namespace {

// The probe of one identity: a dial at once and, while none has been
// answered, a fresh look-up and dial every `meet_relook` within the bound,
// the earlier dials still running; the first address wins, else the failure
// of the attempt that ended last. A failure while nothing else runs ends the
// probe there: the identity has no record, or what it named refused at once.
awaitable<meet_detail::MeetProbeOutcome> meet_probe_task(quic::Endpoint endpoint, proto::NodePublicKey meet_id,
                                                         std::vector<proto::NodePublicKey> passed) {
    return meet_detail::meet_probe_looks(std::move(endpoint), meet_id, std::move(passed),
                                         std::make_index_sequence<meet_detail::meet_looks>{});
}

}  // namespace

awaitable<std::expected<quic::Endpoint, quic::NetEndpointError>> meet_bind(
    asio::io_context& io, std::string subnet, std::uint64_t step, quic::RelayChoice relay,
    bool no_local_discovery, quic::BindMode main_mode, quic::BindOptions options) {
    auto key = rendezvous_id(rendezvous_key(subnet, step));
    std::vector<std::string> alpns;
    alpns.emplace_back(alpn_pair_meet);
    // Every member of the subnet binds this identity for the step.
    options.shared_identity = true;
    // Past its step a joiner finds the next step's record as well as this one.
    options.record_current_until = static_cast<std::int64_t>((step + 1) * TOTP_PERIOD_SECS);
    co_return co_await quic::endpoint_bind(io, std::move(key), std::move(relay), no_local_discovery,
                                           std::move(alpns), quic::extra_endpoint_bind_mode(main_mode),
                                           std::move(options));
}

awaitable<std::expected<void, MeetError>> meet_serve_one(quic::Endpoint meet, proto::EndpointAddr main) {
    return meet_serve_one(std::move(meet), std::function<proto::EndpointAddr()>([main = std::move(main)] { return main; }));
}

awaitable<std::expected<void, MeetError>> meet_serve_one(quic::Endpoint meet,
                                                         std::function<proto::EndpointAddr()> main,
                                                         std::optional<quic::Endpoint> relayed_main,
                                                         std::chrono::milliseconds relay_wait) {
    auto conn = co_await quic::async_accept(meet, use_awaitable);
    if (!conn)
        co_return std::unexpected(
            MeetError::of_endpoint({quic::NetEndpointError::Kind::Bind, "meet endpoint closed"}));
    auto bi = co_await quic::async_accept_bi(*conn, use_awaitable);
    if (!bi) co_return std::unexpected(meet_protocol("accept_bi", bi.error()));
    // Whatever the probe holds gets the same answer; only its size is bounded.
    auto probe = co_await quic::async_read_to_end(bi->recv, proto::limits::meet_probe_bytes, use_awaitable);
    if (!probe) co_return std::unexpected(meet_protocol("read probe", probe.error()));
    // A joiner that reached us only through the relay reaches the main
    // endpoint only there too: an answer without its allocation (a relay
    // back from a restart hands the meet endpoint its new one first) would
    // send the joiner where it cannot go. One that came straight is answered
    // at once whatever the relay does.
    if (relayed_main && quic::connection_relayed(*conn))
        (void)co_await quic::async_relay_wait(*relayed_main, relay_wait, use_awaitable);
    // Read as the probe is answered, not when the serve began: a relay
    // allocation or a LAN address can change while a joiner is on its way.
    const std::string json = proto::endpoint_addr_text(main());
    if (json.size() > proto::limits::meet_reply_bytes)
        co_return std::unexpected(MeetError::protocol(fmt::format("encode addr: {} bytes", json.size())));
    std::vector<std::uint8_t> reply(4 + json.size());
    const auto n = static_cast<std::uint32_t>(json.size());
    reply[0] = static_cast<std::uint8_t>(n >> 24);
    reply[1] = static_cast<std::uint8_t>(n >> 16);
    reply[2] = static_cast<std::uint8_t>(n >> 8);
    reply[3] = static_cast<std::uint8_t>(n);
    std::copy(json.begin(), json.end(), reply.begin() + 4);
    if (auto wrote = co_await quic::async_write_all(bi->send, reply, use_awaitable); !wrote)
        co_return std::unexpected(meet_protocol("write addr", wrote.error()));
    // The finish completes when the joiner has acknowledged the end; a joiner
    // that read the reply may close ("met") before that acknowledgement
    // arrives, which is the close this serve waits for anyway.
    if (auto done = co_await quic::async_finish(bi->send, use_awaitable); !done) {
        const auto& e = done.error();
        const bool joiner_closed = e.kind == quic::StreamError::Kind::ConnectionLost && e.connection &&
                                   e.connection->kind == quic::ConnectionError::Kind::ClosedByPeer;
        if (!joiner_closed) co_return std::unexpected(meet_protocol("finish", e));
    }
    (void)co_await quic::async_closed(*conn, use_awaitable);
    co_return std::expected<void, MeetError>{};
}

std::expected<std::uint32_t, MeetError> meet_reply_length(std::span<const std::uint8_t, 4> word) {
    const std::uint32_t len = (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
                              (std::uint32_t{word[2]} << 8) | std::uint32_t{word[3]};
    if (len > proto::limits::meet_reply_bytes)
        return std::unexpected(MeetError::protocol(fmt::format("meet reply too large: {}", len)));
    return len;
}

std::expected<proto::EndpointAddr, MeetError> meet_reply_addr(std::span<const std::uint8_t> body) {
    auto addr =
        proto::endpoint_addr_parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!addr) return std::unexpected(MeetError::protocol("decode addr: " + addr.error().text()));
    return std::move(*addr);
}

awaitable<std::expected<proto::EndpointAddr, MeetError>> meet_probe_once(quic::Endpoint endpoint,
                                                                         proto::NodePublicKey meet_id,
                                                                         std::chrono::milliseconds bound,
                                                                         std::vector<proto::NodePublicKey> passed) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    auto won = co_await (meet_probe_steps(std::move(endpoint), meet_id, std::move(passed)) ||
                         timer.async_wait(use_awaitable));
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return std::unexpected(MeetError::protocol("meet probe timed out"));
}

awaitable<std::expected<proto::EndpointAddr, MeetError>> meet_probe(quic::Endpoint endpoint, std::string subnet,
                                                                    std::uint64_t step,
                                                                    std::vector<proto::NodePublicKey> passed) {
    std::vector<proto::NodePublicKey> ids;
    for (const auto& key : rendezvous_window(subnet, step)) {
        const auto pair = rendezvous_id(key);
        const auto bytes = proto::public_key_bytes(pair.public_key());
        auto id = proto::public_key_from_bytes(std::span<const std::uint8_t, 32>(bytes));
        if (!id) co_return std::unexpected(MeetError::protocol("derived id invalid: " + id.error().text()));
        ids.push_back(*id);
    }
    // A join waits on the lookups of its own step's identity: they go at
    // once, and ask again while they find nothing, where the lookup table's
    // other lookups keep to an idle pace. The steps either side serve a
    // clock a step off, or a member whose record of this step is not out
    // yet: they go at once too, but once each, not again for every look of
    // the probe (four joins behind one NAT sent their shared address 48
    // packets in 10 s).
    discovery::dht_lookup_wanted(ids[0], false);
    discovery::dht_lookup_wanted(ids[1]);
    discovery::dht_lookup_wanted(ids[2], false);
    auto ex = co_await asio::this_coro::executor;
    auto [order, failed0, out0, failed1, out1, failed2, out2] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, meet_probe_task(endpoint, ids[0], passed), asio::experimental::deferred),
            asio::co_spawn(ex, meet_probe_task(endpoint, ids[1], passed), asio::experimental::deferred),
            asio::co_spawn(ex, meet_probe_task(endpoint, ids[2], passed), asio::experimental::deferred))
            .async_wait(meet_detail::MeetCancelOnAddress(), use_awaitable);
    const std::array<std::exception_ptr, 3> failed{failed0, failed1, failed2};
    std::array<meet_detail::MeetProbeOutcome*, 3> outs{&out0, &out1, &out2};
    MeetError last = MeetError::protocol("rendezvous window empty");
    for (const auto i : order) {
        if (failed[i])
            last = MeetError::protocol("probe task: " + meet_exception_text(failed[i]));
        else if (outs[i]->addr)
            co_return std::move(*outs[i]->addr);
        else if (outs[i]->error)
            last = *outs[i]->error;
    }
    co_return std::unexpected(std::move(last));
}

awaitable<std::expected<quic::Connection, std::string>> meet_connect(quic::Endpoint endpoint, std::string subnet,
                                                                     std::uint64_t step) {
    auto found = co_await meet_probe(endpoint, std::move(subnet), step);
    if (!found) co_return std::unexpected(found.error().text());
    auto conn = co_await quic::endpoint_connect(endpoint, std::move(*found), std::string(meet_alpn_pair),
                                                use_awaitable);
    if (!conn) co_return std::unexpected(conn.error().text());
    co_return std::move(*conn);
}

}  // namespace vyn::net
