#pragma once
// The one bidirectional stream the seed-proof exchange runs on, as the
// exchange uses it: exact reads, whole writes and the end of its sending
// half. A QUIC stream is one (quic_proof_stream); tests put an in-memory pair
// of the same interface in its place.
//
// Every operation completes exactly once through its handler, from any
// thread (possibly inside the call). At most one read and one write or finish
// are pending at a time. cancel() completes what is pending at once as
// Cancelled, and every later operation as well: the exchange's time bound
// uses it to let go of a peer that stopped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/quic/error.hpp"

namespace asio {
class io_context;
}

namespace vyn::net {

class ProofStream {
  public:
    virtual ~ProofStream() = default;

    // Exactly `n` bytes; UnexpectedEnd when the peer's half ends first.
    virtual void read_exact(std::size_t n,
                            quic::Handler<std::expected<quic::Bytes, quic::StreamError>> done) = 0;
    // All of `data` queued on the stream; `data` stays valid until `done` runs.
    virtual void write_all(std::span<const std::uint8_t> data,
                           quic::Handler<std::expected<void, quic::StreamError>> done) = 0;
    // Ends this side's sending half after what was written.
    virtual void finish(quic::Handler<std::expected<void, quic::StreamError>> done) = 0;
    virtual void cancel() = 0;
    // Where the exchange runs its steps.
    virtual asio::io_context& context() const = 0;
};

// A QUIC stream as a ProofStream. Dropping it drops the stream's halves (an
// unfinished sending half is reset).
std::unique_ptr<ProofStream> quic_proof_stream(quic::BiStream stream);

}  // namespace vyn::net
