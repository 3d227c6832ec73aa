#include "stream_reader.hpp"

#include <utility>
#include <variant>

namespace vyn::net::host {

namespace {

// Pulls a QUIC receive half into its ring, one read at a time on the
// connection's runtime. A full bounded ring parks the reader until room is
// signalled (or the stream leaves the table), holding no thread.
// The half itself is the row's: a read waiting on it must not keep it, or a
// stream that left the table would hold the peer's sending side open for good
// (and with it one of the few streams the peer may have open to us). Its end
// cancels the waiting read and tells the peer to stop.
void quic_read_next(std::weak_ptr<quic::RecvStream> weak, std::shared_ptr<StreamRing> ring,
                    std::shared_ptr<RoomSignal> room) {
    ring_when_room(ring, room, [weak, ring, room](bool open) {
        auto recv = weak.lock();
        if (!open || !recv) {
            std::lock_guard lock(ring->mu);
            ring_mark_eof(*ring);
            return;
        }
        recv->read_chunk(
            stream_read_chunk_bytes,
            [weak, ring, room](std::expected<std::optional<quic::Bytes>, quic::StreamError> got) {
                if (!got || !*got) {
                    std::lock_guard lock(ring->mu);
                    ring_mark_eof(*ring);
                    return;
                }
                // Bytes that came with the stream's end carry it: the
                // subscriber hears both in one go.
                const auto recv = weak.lock();
                const bool ended = recv && recv->at_end();
                {
                    const auto& bytes = **got;
                    std::lock_guard lock(ring->mu);
                    ring_push(*ring,
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                    if (ended) {
                        ring_mark_eof(*ring);
                        return;
                    }
                }
                quic_read_next(weak, ring, room);
            });
    });
}

}  // namespace

void LoopbackFeed::start() {
    pipe_.on_readable([weak = weak_from_this()] {
        if (auto feed = weak.lock()) feed->pump();
    });
    pump();
}

void LoopbackFeed::pump() {
    {
        std::lock_guard lock(mu_);
        if (busy_) {
            again_ = true;
            return;
        }
        busy_ = true;
    }
    for (;;) {
        if (!move_what_fits()) return;  // ended: the feed stays busy, so no pass runs again
        std::lock_guard lock(mu_);
        if (!std::exchange(again_, false)) {
            busy_ = false;
            return;
        }
    }
}

bool LoopbackFeed::move_what_fits() {
    for (;;) {
        const auto seen = room_->generation();
        bool has_room = false;
        {
            std::lock_guard lock(ring_->mu);
            has_room = ring_->bound == 0 || ring_->chunks.size() < ring_->bound;
        }
        if (!has_room) {
            park(seen);
            return true;
        }
        auto got = pipe_.try_read(stream_read_chunk_bytes);
        if (!got) return true;
        std::lock_guard lock(ring_->mu);
        if (got->empty()) {
            ring_mark_eof(*ring_);
            return false;
        }
        ring_push(*ring_, *got);
    }
}

void LoopbackFeed::park(std::uint64_t seen) {
    {
        std::lock_guard lock(mu_);
        if (parked_) return;
        parked_ = true;
    }
    room_->when_past(seen, [weak = weak_from_this()](bool open) {
        auto feed = weak.lock();
        if (!feed) return;
        {
            std::lock_guard lock(feed->mu_);
            feed->parked_ = false;
        }
        if (open) {
            feed->pump();
            return;
        }
        // Nobody can drain the ring any more.
        std::lock_guard lock(feed->ring_->mu);
        ring_mark_eof(*feed->ring_);
    });
}

StreamReader start_reader(RecvHalf recv, std::shared_ptr<StreamRing> ring, std::shared_ptr<RoomSignal> room) {
    StreamReader reader;
    if (auto* quic_recv = std::get_if<quic::RecvStream>(&recv)) {
        reader.quic = std::make_shared<quic::RecvStream>(std::move(*quic_recv));
        quic_read_next(reader.quic, std::move(ring), std::move(room));
        return reader;
    }
    reader.loopback =
        std::make_shared<LoopbackFeed>(std::move(std::get<LoopbackRecv>(recv)), std::move(ring), std::move(room));
    return reader;
}

}  // namespace vyn::net::host
