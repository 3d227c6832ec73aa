// The stream table: every stream a peer opened to this node or this node
// opened (to a peer or to itself), its ring of what came in, the seat that
// reads it, and the sends, drains and retirements the broker asks of it.

#include "net_host_impl.hpp"

#include <fmt/format.h>

#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "stream_reader.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::net::host {

std::uint64_t register_stream(NetShared& shared, std::uint64_t conn_id, std::string node, SendHalf send,
                              RecvHalf recv, bool outbound, bool conn_bound) {
    const auto id = shared.next_stream_id.fetch_add(1, std::memory_order_relaxed);
    auto entry = std::make_shared<StreamEntry>();
    entry->conn_id = conn_id;
    entry->node = std::move(node);
    entry->send = std::move(send);
    entry->ring = std::make_shared<StreamRing>(id, shared.ring_chunks);
    entry->room = std::make_shared<RoomSignal>();
    entry->outbound = outbound;
    entry->conn_bound = conn_bound;
    if (!outbound)
        entry->ring->on_activity = [weak = std::weak_ptr<NetShared>(shared.weak_from_this())] {
            if (auto s = weak.lock()) s->stream_activity();
        };
    auto reader = start_reader(std::move(recv), entry->ring, entry->room);
    entry->quic_recv = std::move(reader.quic);
    entry->feed = std::move(reader.loopback);
    auto feed = entry->feed;
    {
        std::lock_guard lock(shared.streams_mu);
        shared.streams.emplace(id, std::move(entry));
    }
    if (feed) feed->start();
    return id;
}

LoopbackStreams NetHostImpl::open_loopback(std::uint64_t conn_id, const std::string& node, bool conn_bound) {
    auto pair = loopback_pair_new();
    LoopbackStreams ids;
    ids.inbound = register_stream(*shared, conn_id, node, pair.b_send, LoopbackRecv(pair.a_send), false, false);
    ids.outbound =
        register_stream(*shared, conn_id, node, pair.a_send, LoopbackRecv(pair.b_send), true, conn_bound);
    return ids;
}

namespace {

std::optional<ConnEntry> conn_row(NetShared& shared, std::uint64_t conn_id) {
    std::lock_guard lock(shared.conns_mu);
    if (auto it = shared.conns.find(conn_id); it != shared.conns.end()) return it->second;
    return std::nullopt;
}

// Waits for an open `start` asks of the network thread until `deadline`. A
// late open is cancelled; one the cancel came too late for is the stream all
// the same (it may already carry bytes), never a timeout.
template <class Start>
std::expected<quic::BiStream, std::string> await_open(Deadline deadline, Start&& start) {
    auto got = std::make_shared<std::promise<std::expected<quic::BiStream, quic::StreamError>>>();
    auto future = got->get_future();
    auto cancel = start([got](std::expected<quic::BiStream, quic::StreamError> r) { got->set_value(std::move(r)); });
    const bool late = future.wait_until(deadline) != std::future_status::ready;
    if (late) cancel();
    auto bi = future.get();
    if (!bi) return std::unexpected(late ? std::string("stream open timed out") : bi.error().text());
    return std::move(*bi);
}

}  // namespace

std::expected<std::uint64_t, std::string> NetHost::stream_open(std::uint64_t conn_id, bool conn_bound) {
    const auto row = conn_row(*impl_->shared, conn_id);
    if (!row) return std::unexpected(fmt::format("no such conn {}", conn_id));
    if (!row->conn) return impl_->open_loopback(conn_id, row->node, conn_bound).outbound;
    if (impl_->shared->close_if_refused(conn_id, row->node))
        return std::unexpected(std::string(refused_member_text));
    return run_bounded<std::uint64_t>(
        quic_op_bound_ms(), [&](Deadline deadline) -> std::expected<std::uint64_t, std::string> {
            auto bi = await_open(deadline, [&](auto done) { return row->conn->open_bi(std::move(done)); });
            if (!bi) return std::unexpected(bi.error());
            return register_stream(*impl_->shared, conn_id, row->node, std::move(bi->send), std::move(bi->recv),
                                   true, conn_bound);
        });
}

std::expected<NetHost::OpenedSent, std::string> NetHost::stream_open_send(std::uint64_t conn_id,
                                                                          std::string_view bytes) {
    const auto row = conn_row(*impl_->shared, conn_id);
    if (!row) return std::unexpected(fmt::format("no such conn {}", conn_id));
    // The loopback row moves bytes in process, and a write longer than one
    // open carries waits for the peer's acknowledgements: the two steps.
    if (!row->conn || bytes.size() > quic::open_send_bytes) {
        auto stream = stream_open(conn_id, false);
        if (!stream) return std::unexpected(stream.error());
        OpenedSent out{*stream, std::nullopt};
        if (auto sent = stream_send(*stream, bytes, true); !sent) out.send_error = sent.error();
        return out;
    }
    if (impl_->shared->close_if_refused(conn_id, row->node))
        return std::unexpected(std::string(refused_member_text));
    return run_bounded<OpenedSent>(
        quic_op_bound_ms(), [&](Deadline deadline) -> std::expected<OpenedSent, std::string> {
            auto bi = await_open(deadline, [&](auto done) {
                return row->conn->open_bi_send(quic::Bytes(bytes.begin(), bytes.end()), std::move(done));
            });
            if (!bi) return std::unexpected(bi.error());
            return OpenedSent{register_stream(*impl_->shared, conn_id, row->node, std::move(bi->send),
                                              std::move(bi->recv), true, false),
                              std::nullopt};
        });
}

std::expected<LoopbackStreams, std::string> NetHost::stream_open_loopback(bool conn_bound) {
    const auto row = dial_loopback();
    return impl_->open_loopback(row.conn_id, row.node_hex, conn_bound);
}

std::expected<void, std::string> NetHost::stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                      bool fin) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return std::unexpected(fmt::format("no such stream {}", stream_id));
    {
        std::lock_guard lock(entry->ring->mu);
        if (entry->ring->lease_cancel->load(std::memory_order_acquire))
            return std::unexpected(
                fmt::format("stream {} lease canceled (subscriber poisoned) — serve leg terminated", stream_id));
    }
    const std::string copy(bytes);
    auto sent = run_bounded<void>(quic_op_bound_ms(), [&](Deadline deadline) -> std::expected<void, std::string> {
        std::unique_lock lock(entry->send_mu, std::defer_lock);
        if (!lock.try_lock_until(deadline)) return std::unexpected(std::string("stream send lock timed out"));
        if (fin) return send_write_finish(entry->send, copy, time_left(deadline));
        if (!copy.empty()) return send_write_all(entry->send, copy, time_left(deadline));
        return {};
    });
    if (fin && !entry->answered.exchange(true)) impl_->shared->answered(entry->conn_id);
    return sent;
}

std::vector<vyn::wire::NetStreamInfo> NetHost::streams_list() const {
    // The brain's listing and the held-message keeper's come at the same news:
    // each holds the table only while it takes the entries out, and a ring only
    // while it reads that row, so neither waits out the other's whole listing.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<StreamEntry>>> entries;
    std::vector<std::shared_ptr<StreamEntry>> spent;  // let go of once the table is free
    {
        std::lock_guard lock(impl_->shared->streams_mu);
        entries.reserve(impl_->shared->streams.size());
        // A retired row whose stream the transport has forgotten can neither
        // be read nor written again: kept, every record a peer ever sent on a
        // connection would stay in the table (and in each listing's walk)
        // for as long as the connection lives.
        std::erase_if(impl_->shared->streams, [&](const auto& row) {
            const auto& s = row.second;
            const auto* quic_send = std::get_if<quic::SendStream>(&s->send);
            if (!s->retired.load() || !quic_send || !quic_send->ended()) return false;
            spent.push_back(s);
            return true;
        });
        for (const auto& [id, s] : impl_->shared->streams)
            if (!s->retired.load() && !s->outbound) entries.emplace_back(id, s);
    }
    spent.clear();
    std::vector<vyn::wire::NetStreamInfo> out;
    out.reserve(entries.size());
    for (const auto& [id, s] : entries) {
        std::optional<std::string> opener;
        auto& info = out.emplace_back();
        {
            std::lock_guard ring(s->ring->mu);
            info = vyn::wire::NetStreamInfo{
                .stream_id = id,
                .conn_id = s->conn_id,
                .remote_id_hex = s->node,
                .next_seq = s->ring->next_seq,
                .finished = s->ring->eof,
                .initiated_locally = s->outbound,
                .floor_seq = ring_oldest_seq(*s->ring),
                .lifetime = s->conn_bound ? vyn::wire::StreamLifetime::ConnectionBound
                                          : vyn::wire::StreamLifetime::Durable,
                .opener_b64 = std::nullopt,
            };
            if (s->ring->first_line.state == FirstLineState::Complete) opener = s->ring->first_line.bytes;
        }
        if (opener) info.opener_b64 = proto::b64_encode(*opener);
    }
    return out;
}

vyn::wire::NetStreamsReply NetHost::streams_wait(std::uint64_t after, std::chrono::milliseconds wait) const {
    auto& shared = *impl_->shared;
    std::uint64_t seen = 0;
    {
        std::unique_lock lock(shared.activity_mu);
        shared.activity_cv.wait_for(lock, wait, [&] { return shared.activity > after; });
        seen = shared.activity;
    }
    // Listed after the count was read: what came meanwhile is in the list,
    // and a wait for this count returns at once.
    return vyn::wire::NetStreamsReply{streams_list(), seen};
}

StreamOpener NetHost::stream_opener(std::uint64_t stream_id) const {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry || entry->retired.load()) return {};
    std::lock_guard lock(entry->ring->mu);
    if (entry->ring->first_line.state != FirstLineState::Complete) return {StreamOpener::State::NotYet, {}};
    return {StreamOpener::State::Ready, entry->ring->first_line.bytes};
}

std::optional<bool> NetHost::stream_end_acknowledged(std::uint64_t stream_id) const {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return std::nullopt;
    const auto* quic_send = std::get_if<quic::SendStream>(&entry->send);
    if (!quic_send) return std::nullopt;
    return quic_send->end_acknowledged();
}

bool NetHost::stream_retire(std::uint64_t stream_id) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return false;
    if (entry->retired.exchange(true)) return false;
    std::unique_ptr<SeatWriter> taken;
    {
        std::lock_guard lock(entry->ring->mu);
        entry->ring->chunks.clear();
        taken = std::move(entry->ring->subscriber);
    }
    taken.reset();
    // What was held is gone: a reader parked on a full bounded ring goes on.
    entry->room->signal();
    return true;
}

bool NetHost::stream_retire_terminal(std::uint64_t stream_id) {
    std::shared_ptr<StreamEntry> gone;
    {
        std::lock_guard lock(impl_->shared->streams_mu);
        auto it = impl_->shared->streams.find(stream_id);
        if (it == impl_->shared->streams.end()) return false;
        gone = std::move(it->second);
        impl_->shared->streams.erase(it);
    }
    const bool was_retired = gone->retired.exchange(true);
    std::unique_ptr<SeatWriter> taken;
    {
        std::lock_guard lock(gone->ring->mu);
        taken = std::move(gone->ring->subscriber);
    }
    taken.reset();
    // Nobody can drain a stream out of the table: a parked reader ends.
    gone->room->close();
    return !was_retired;
}

std::expected<std::uint64_t, std::string> NetHost::stream_subscribe(std::uint64_t stream_id,
                                                                    std::shared_ptr<SeatConn> conn,
                                                                    std::uint64_t from_seq) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return std::unexpected(fmt::format("no such stream {}", stream_id));
    std::lock_guard lock(entry->ring->mu);
    return stream_attach(*entry->ring, std::move(conn), from_seq);
}

bool NetHost::stream_unsubscribe(std::uint64_t stream_id, SeatConn& conn) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return false;
    std::unique_ptr<SeatWriter> taken;
    {
        std::lock_guard lock(entry->ring->mu);
        taken = stream_take_if(*entry->ring, conn);
    }
    if (!taken) return false;
    conn.lifecycle_event("stream-sub-release", fmt::format("stream={}", stream_id));
    taken.reset();
    return true;
}

void NetHost::stream_release(std::uint64_t stream_id, std::uint64_t conn_identity) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return;
    std::unique_ptr<SeatWriter> dropped;
    std::lock_guard lock(entry->ring->mu);
    if (entry->ring->subscriber && entry->ring->subscriber->conn().identity() == conn_identity)
        dropped = std::move(entry->ring->subscriber);
}

std::optional<std::pair<std::string, bool>> NetHost::stream_drain(std::uint64_t stream_id,
                                                                  std::optional<std::size_t> max_bytes) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return std::nullopt;
    std::pair<std::string, bool> got;
    {
        std::lock_guard lock(entry->ring->mu);
        got = max_bytes ? ring_drain_capped(*entry->ring, *max_bytes) : ring_drain(*entry->ring);
    }
    entry->room->signal();
    return got;
}

void NetHost::stream_set_bound(std::uint64_t stream_id, std::size_t chunks) {
    if (auto entry = impl_->shared->stream(stream_id)) {
        {
            std::lock_guard lock(entry->ring->mu);
            ring_set_bound(*entry->ring, chunks);
        }
        entry->room->signal();  // a larger bound may leave room at once
    }
}

std::optional<FirstLine> NetHost::stream_first_line(std::uint64_t stream_id) const {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return std::nullopt;
    std::lock_guard lock(entry->ring->mu);
    return entry->ring->first_line;
}

std::expected<LoopbackStreams, std::string> NetHost::tunnel_pair() {
    std::lock_guard gate(impl_->tunnel_gate);
    const auto row = dial_loopback();
    // The open reports both of its ends, so a plain loopback open running
    // meanwhile never hands this pair a peer end that is not its own.
    auto ids = impl_->open_loopback(row.conn_id, row.node_hex, false);
    if (!conn_inbound_streams(row.conn_id).contains(ids.inbound))
        return std::unexpected(std::string("loopback peer row not registered"));
    return ids;
}

std::set<std::uint64_t> NetHost::conn_inbound_streams(std::uint64_t conn_id) const {
    std::set<std::uint64_t> ids;
    std::lock_guard lock(impl_->shared->streams_mu);
    for (const auto& [id, s] : impl_->shared->streams)
        if (s->conn_id == conn_id && !s->outbound) ids.insert(id);
    return ids;
}

std::pair<std::size_t, std::size_t> NetHost::stream_counts() const {
    std::lock_guard lock(impl_->shared->streams_mu);
    std::size_t seats = 0;
    for (const auto& [id, s] : impl_->shared->streams) {
        std::lock_guard ring(s->ring->mu);
        if (s->ring->subscriber) ++seats;
    }
    return {impl_->shared->streams.size(), seats};
}

std::size_t NetHost::stream_count() const {
    std::lock_guard lock(impl_->shared->streams_mu);
    return impl_->shared->streams.size();
}

}  // namespace vyn::net::host
