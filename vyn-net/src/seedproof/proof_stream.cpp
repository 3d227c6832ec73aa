/*
 * Adapts a QUIC bidirectional stream to the ProofStream interface and makes it cancellable as a
 * whole. Each operation started leaves its cancel handle in the object, where cancel picks it up;
 * one mutex guards the handles and the cancelled flag.
 */
#include "vyn/net/seedproof/proof_stream.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace vyn::net {

namespace {

quic::StreamError cancelled_error() {
    quic::StreamError e;
    e.kind = quic::StreamError::Kind::Cancelled;
    return e;
}

class QuicProofStream final : public ProofStream {
  public:
    explicit QuicProofStream(quic::BiStream stream) : stream_(std::move(stream)) {}

    void read_exact(std::size_t n,
                    quic::Handler<std::expected<quic::Bytes, quic::StreamError>> done) override {
        std::lock_guard lock(mutex_);
        // Cancelling is permanent: an operation requested afterwards completes at once with a
        // Cancelled error and never reaches the stream.
        if (cancelled_) {
            done(std::unexpected(cancelled_error()));
            return;
        }
        // There is one slot for reads, so a new read replaces the handle of the one before, and
        // cancel reaches just the latest.
        read_op_ = stream_.recv.read_exact(n, std::move(done));
    }

    void write_all(std::span<const std::uint8_t> data,
                   quic::Handler<std::expected<void, quic::StreamError>> done) override {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            done(std::unexpected(cancelled_error()));
            return;
        }
        write_op_ = stream_.send.write_all(data, std::move(done));
    }

    void finish(quic::Handler<std::expected<void, quic::StreamError>> done) override {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            done(std::unexpected(cancelled_error()));
            return;
        }
        // Finishing shares the slot with write_all, so it should start only after the last write
        // has completed.
        write_op_ = stream_.send.finish(std::move(done));
    }

    void cancel() override {
        std::optional<quic::CancelOp> read, write;
        {
            std::lock_guard lock(mutex_);
            // Set under the same lock that takes the handles, so no operation can start in between
            // and be missed.
            cancelled_ = true;
            read = std::move(read_op_);
            write = std::move(write_op_);
        }
        // Outside the lock: a cancelled operation may complete inside the call.
        if (read) (*read)();
        if (write) (*write)();
    }

    asio::io_context& context() const override { return stream_.recv.context(); }

  private:
    std::mutex mutex_;
    quic::BiStream stream_;
    std::optional<quic::CancelOp> read_op_, write_op_;
    bool cancelled_ = false;
};

}  // namespace

std::unique_ptr<ProofStream> quic_proof_stream(quic::BiStream stream) {
    return std::make_unique<QuicProofStream>(std::move(stream));
}

}  // namespace vyn::net
