#pragma once
// The byte stores behind one QUIC stream, kept apart from the transport so
// their rules can be tested alone: a send buffer whose bytes stay in place
// until the peer acknowledges them (the QUIC library keeps pointers into it
// for retransmission), a receive buffer, and the flow-control credit a
// receiving stream has handed back.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace vyn::net::quic::detail {

class SendBuffer {
  public:
    // Small writes share a chunk of this size; a larger one gets a chunk of its own.
    static constexpr std::size_t chunk_bytes = 16'384;

    // Appends. Bytes appended earlier never move.
    void append(std::span<const std::uint8_t> data);
    // Written and not yet acknowledged (sent or not).
    std::uint64_t buffered() const { return end_ - acked_; }
    std::uint64_t unsent() const { return end_ - sent_; }
    // Stream offset of the next byte to hand to the transport, and of the end.
    std::uint64_t sent_offset() const { return sent_; }
    std::uint64_t end_offset() const { return end_; }
    // Up to `out.size()` runs of unsent bytes, in order; returns how many it filled.
    std::size_t unsent_runs(std::span<std::span<const std::uint8_t>> out) const;
    // The transport took the next `n` unsent bytes.
    void mark_sent(std::uint64_t n);
    // The peer acknowledged [offset, offset + len). The transport reports
    // acknowledgements in order, each starting where the last one ended.
    void ack(std::uint64_t offset, std::uint64_t len);
    // Forgets everything (the stream was reset).
    void clear();

  private:
    struct Chunk {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0, capacity = 0;
    };
    std::deque<Chunk> chunks_;
    std::uint64_t base_ = 0;  // stream offset of the first byte of chunks_.front()
    std::uint64_t acked_ = 0, sent_ = 0, end_ = 0;
};

class RecvBuffer {
  public:
    void append(std::span<const std::uint8_t> data);
    std::size_t size() const { return size_; }
    // Takes the first `n` bytes (n <= size()).
    std::vector<std::uint8_t> take(std::size_t n);
    void clear();

  private:
    static constexpr std::size_t block_bytes = 65'536;
    std::deque<std::vector<std::uint8_t>> blocks_;
    std::size_t front_pos_ = 0, size_ = 0;
};

// How much receive credit a stream has handed back. The peer may send up to
// the window beyond `credited`; credit follows what the application consumed,
// or what a pending read is known to want, never what merely arrived.
class RecvCredit {
  public:
    std::uint64_t consumed() const { return consumed_; }
    std::uint64_t credited() const { return credited_; }
    // The application took `n` bytes: returns the credit to hand back now.
    std::uint64_t consume(std::uint64_t n);
    // Raises the credit to `offset` (a pending read wants the bytes below it):
    // returns the credit to hand back now, zero when already there.
    std::uint64_t raise_to(std::uint64_t offset);

  private:
    std::uint64_t consumed_ = 0, credited_ = 0;
};

}  // namespace vyn::net::quic::detail
