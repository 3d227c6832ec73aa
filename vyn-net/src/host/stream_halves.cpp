#include "vyn/net/host/stream_halves.hpp"

#include <fmt/format.h>

#include <future>
#include <vector>

namespace vyn::net::host {

bool LoopbackPipe::write(std::string_view bytes, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!bytes.empty()) {
        {
            std::unique_lock lock(mu_);
            if (!cv_.wait_until(lock, until,
                                [&] { return read_closed_ || buffer_.size() < loopback_pipe_bytes; }))
                return false;
            if (read_closed_ || write_closed_) return false;
            const auto n = std::min(bytes.size(), loopback_pipe_bytes - buffer_.size());
            buffer_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
        tell_reader();
    }
    return true;
}

void LoopbackPipe::shutdown_write() {
    {
        std::lock_guard lock(mu_);
        if (write_closed_) return;
        write_closed_ = true;
        cv_.notify_all();
    }
    tell_reader();
}

std::optional<std::string> LoopbackPipe::try_read(std::size_t max) {
    std::lock_guard lock(mu_);
    if (buffer_.empty() && !write_closed_) return std::nullopt;
    const auto n = std::min(max, buffer_.size());
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    cv_.notify_all();
    return out;
}

void LoopbackPipe::on_readable(std::function<void()> readable) {
    std::lock_guard lock(mu_);
    readable_ = std::move(readable);
}

void LoopbackPipe::tell_reader() {
    std::function<void()> readable;
    {
        std::lock_guard lock(mu_);
        if (read_closed_) return;
        readable = readable_;
    }
    if (readable) readable();
}

void LoopbackPipe::close_read() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    buffer_.clear();
    readable_ = nullptr;
    cv_.notify_all();
}

LoopbackRecv::~LoopbackRecv() {
    if (pipe_) pipe_->close_read();
}

LoopbackPair loopback_pair_new() {
    return LoopbackPair{std::make_shared<LoopbackPipe>(), std::make_shared<LoopbackPipe>()};
}

namespace {

// Runs one QUIC operation and waits for it at most `bound`, cancelling it past that.
template <class Start>
std::expected<void, std::string> quic_wait(Start start, std::chrono::milliseconds bound,
                                           std::string_view what) {
    auto done = std::make_shared<std::promise<std::expected<void, quic::StreamError>>>();
    auto result = done->get_future();
    quic::CancelOp cancel = start([done](std::expected<void, quic::StreamError> r) { done->set_value(r); });
    if (result.wait_for(bound) != std::future_status::ready) {
        cancel();
        (void)result.get();
        return std::unexpected(fmt::format("stream {} timed out after {} ms", what, bound.count()));
    }
    if (auto r = result.get(); !r)
        return std::unexpected(fmt::format("stream {} failed: {}", what, r.error().text()));
    return {};
}

}  // namespace

std::expected<void, std::string> send_write_all(SendHalf& send, std::string_view bytes,
                                                std::chrono::milliseconds bound) {
    if (auto* pipe = std::get_if<std::shared_ptr<LoopbackPipe>>(&send)) {
        if (!(*pipe)->write(bytes, bound))
            return std::unexpected(std::string("loopback stream write failed"));
        return {};
    }
    auto& stream = std::get<quic::SendStream>(send);
    if (bytes.empty()) return {};
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    return quic_wait([&](auto handler) { return stream.write_all(data, std::move(handler)); }, bound,
                     "write");
}

std::expected<void, std::string> send_finish(SendHalf& send, std::chrono::milliseconds bound) {
    if (auto* pipe = std::get_if<std::shared_ptr<LoopbackPipe>>(&send)) {
        (*pipe)->shutdown_write();
        return {};
    }
    auto& stream = std::get<quic::SendStream>(send);
    return quic_wait([&](auto handler) { return stream.finish(std::move(handler)); }, bound, "finish");
}

std::expected<void, std::string> send_write_finish(SendHalf& send, std::string_view bytes,
                                                   std::chrono::milliseconds bound) {
    if (std::holds_alternative<std::shared_ptr<LoopbackPipe>>(send)) {
        if (auto wrote = send_write_all(send, bytes, bound); !wrote) return wrote;
        return send_finish(send, bound);
    }
    auto& stream = std::get<quic::SendStream>(send);
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    return quic_wait([&](auto handler) { return stream.write_all_and_finish(data, std::move(handler)); }, bound,
                     "write");
}

}  // namespace vyn::net::host
