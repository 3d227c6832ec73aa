/*
 * Implements the byte queues and credit counter of one stream. SendBuffer tracks absolute stream
 * offsets: append advances end_, unsent_runs exposes spans without advancing anything, mark_sent
 * moves sent_, and ack moves acked_ and frees whole chunks from the front. RecvBuffer instead
 * copies bytes out through take and drops each block once drained. RecvCredit is independent of
 * both, so the caller has to report consumption to it.
 */
#include "stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace vyn::net::quic::detail {

void SendBuffer::append(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        if (chunks_.empty() || chunks_.back().size == chunks_.back().capacity) {
            // Never grow a chunk in place: the transport may point into it.
            const std::size_t capacity = std::max(chunk_bytes, data.size());
            // A write first fills the tail, then puts the rest in one chunk: with 16,000 bytes in
            // a 16,384-byte tail, appending 20,000 copies 384 there and 19,616 into a new chunk.
            chunks_.push_back(Chunk{std::make_unique_for_overwrite<std::uint8_t[]>(capacity), 0, capacity});
        }
        Chunk& tail = chunks_.back();
        const std::size_t n = std::min(data.size(), tail.capacity - tail.size);
        std::memcpy(tail.data.get() + tail.size, data.data(), n);
        tail.size += n;
        end_ += n;
        data = data.subspan(n);
    }
}

std::size_t SendBuffer::unsent_runs(std::span<std::span<const std::uint8_t>> out) const {
    std::size_t filled = 0;
    std::uint64_t chunk_start = base_;
    for (const Chunk& c : chunks_) {
        if (filled == out.size()) break;
        const std::uint64_t chunk_end = chunk_start + c.size;
        if (sent_ < chunk_end) {
            // Only the first unsent chunk can start midway: with base_ 0, chunks of 16,384 and 100
            // bytes and sent_ at 16,000, the runs are 384 and 100 bytes.
            const std::size_t from = sent_ > chunk_start ? static_cast<std::size_t>(sent_ - chunk_start) : 0;
            out[filled++] = std::span<const std::uint8_t>(c.data.get() + from, c.size - from);
        }
        chunk_start = chunk_end;
    }
    return filled;
}

void SendBuffer::mark_sent(std::uint64_t n) {
    sent_ = std::min(end_, sent_ + n);
}

void SendBuffer::ack(std::uint64_t offset, std::uint64_t len) {
    // A repeated or older acknowledgement leaves acked_ where it is.
    acked_ = std::min(end_, std::max(acked_, offset + len));
    while (!chunks_.empty() && base_ + chunks_.front().size <= acked_ &&
           // keep a partly filled tail: later writes fill it
           !(chunks_.size() == 1 && chunks_.front().size < chunks_.front().capacity)) {
        base_ += chunks_.front().size;
        chunks_.pop_front();
    }
}

void SendBuffer::clear() {
    chunks_.clear();
    // Offsets carry on from end_ instead of restarting at zero, so buffered() and unsent() both
    // become 0.
    base_ = acked_ = sent_ = end_;
}

void RecvBuffer::append(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
            blocks_.emplace_back();
            blocks_.back().reserve(std::max(block_bytes, data.size()));
        }
        auto& tail = blocks_.back();
        const std::size_t n = std::min(data.size(), tail.capacity() - tail.size());
        tail.insert(tail.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        size_ += n;
        data = data.subspan(n);
    }
}

std::vector<std::uint8_t> RecvBuffer::take(std::size_t n) {
    // The clamp also keeps the loop from calling front() on an empty deque.
    n = std::min(n, size_);
    std::vector<std::uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
        auto& front = blocks_.front();
        const std::size_t k = std::min(n - out.size(), front.size() - front_pos_);
        out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(front_pos_),
                   front.begin() + static_cast<std::ptrdiff_t>(front_pos_ + k));
        front_pos_ += k;
        if (front_pos_ == front.size()) {
            blocks_.pop_front();
            front_pos_ = 0;
        }
    }
    size_ -= n;
    return out;
}

void RecvBuffer::clear() {
    blocks_.clear();
    front_pos_ = size_ = 0;
}

std::uint64_t RecvCredit::consume(std::uint64_t n) {
    consumed_ += n;
    return raise_to(consumed_);
}

std::uint64_t RecvCredit::raise_to(std::uint64_t offset) {
    // After raise_to(1000) grants 1000, consume(600) returns 0 and a second consume(600) returns
    // 200, so no byte is credited twice.
    if (offset <= credited_) return 0;
    const std::uint64_t grant = offset - credited_;
    credited_ = offset;
    return grant;
}

}  // namespace vyn::net::quic::detail
