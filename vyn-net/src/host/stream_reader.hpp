#pragma once
// Fills a stream's ring from its receive half: a QUIC half is pulled on its
// connection's runtime, a loopback half is fed by the threads that write it.
// Used by the stream table as it lists a stream.

#include <cstdint>
#include <memory>
#include <mutex>

#include "vyn/net/host/stream_halves.hpp"
#include "vyn/net/host/stream_ring.hpp"

namespace vyn::net::host {

// Moves a loopback pipe's bytes into its ring on the thread that wrote them,
// or, while a bounded ring is full, on the thread that makes room: a stream
// the node opens to itself holds no thread, so viewers that come and go leave
// none behind.
class LoopbackFeed : public std::enable_shared_from_this<LoopbackFeed> {
  public:
    LoopbackFeed(LoopbackRecv pipe, std::shared_ptr<StreamRing> ring, std::shared_ptr<RoomSignal> room)
        : pipe_(std::move(pipe)), ring_(std::move(ring)), room_(std::move(room)) {}

    void start();
    // One pass at a time; a call during a pass makes that pass look again.
    void pump();

  private:
    // False once the stream ended.
    bool move_what_fits();
    void park(std::uint64_t seen);

    LoopbackRecv pipe_;
    std::shared_ptr<StreamRing> ring_;
    std::shared_ptr<RoomSignal> room_;
    std::mutex mu_;
    bool busy_ = false;
    bool again_ = false;
    bool parked_ = false;
};

// A stream's reading end, held by its row: it goes with the row.
struct StreamReader {
    std::shared_ptr<quic::RecvStream> quic;
    std::shared_ptr<LoopbackFeed> loopback;  // started once the row is in the table
};

// A QUIC half is pulled on its connection's runtime; a loopback half is fed
// by its writers. Either way no thread waits on the stream.
StreamReader start_reader(RecvHalf recv, std::shared_ptr<StreamRing> ring, std::shared_ptr<RoomSignal> room);

}  // namespace vyn::net::host
