#include "vyn/broker/session/pty_input_writer.hpp"

#include <algorithm>
#include <thread>

#include "vyn/proto/tunables.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/term/term_loop.hpp"

namespace vyn::broker {

void InjectedTexts::expire(std::chrono::steady_clock::time_point now) {
    while (!digests_.empty() && now - digests_.front().first >= retention)
        digests_.pop_front();
}

void InjectedTexts::remember(std::string_view text, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    expire(now);
    if (digests_.size() >= capacity) return;
    digests_.emplace_back(now, proto::sha256(text));
}

bool InjectedTexts::matches(std::string_view payload, std::chrono::steady_clock::time_point now) {
    const auto whole = proto::sha256(payload);
    const auto first = payload.find_first_not_of(" \t\r\n\v\f");
    const auto trimmed =
        proto::sha256(first == std::string_view::npos ? std::string_view() : payload.substr(first));
    std::lock_guard lock(mu_);
    expire(now);
    return std::ranges::any_of(
        digests_, [&](const auto& entry) { return entry.second == whole || entry.second == trimmed; });
}

bool InjectedTexts::full(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    expire(now);
    return digests_.size() >= capacity;
}

void DeliveryEvidence::queued() {
    std::lock_guard lock(mu_);
    ++pending_;
}

void DeliveryEvidence::settle_one() {
    if (pending_ > 0) --pending_;
    if (pending_ == 0 || broken_) landed_.notify_all();
}

bool DeliveryEvidence::wait_landed(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    landed_.wait_until(lock, deadline, [&] { return pending_ == 0 || broken_; });
    return pending_ == 0 && !broken_;
}

bool DeliveryEvidence::wait_landed() const {
    std::unique_lock lock(mu_);
    landed_.wait(lock, [&] { return pending_ == 0 || broken_; });
    return pending_ == 0 && !broken_;
}

bool DeliveryEvidence::any_written() const {
    std::lock_guard lock(mu_);
    return !written_.empty();
}

void DeliveryEvidence::settled() {
    std::lock_guard lock(mu_);
    settle_one();
}

void DeliveryEvidence::record(std::string_view bytes, std::uint8_t chunk_flag, DeliveryBookkeeping* bookkeeping) {
    std::lock_guard lock(mu_);
    if (bookkeeping && !bytes.empty()) bookkeeping->typed.store(true, std::memory_order_relaxed);
    if (chunk_flag != PtyWrite::Key) {
        text_ += bytes;
        if (chunk_flag == PtyWrite::LastChunk) {
            if (bookkeeping) bookkeeping->texts.remember(text_, std::chrono::steady_clock::now());
            text_.clear();
        }
    }
    written_.push_back({bytes.size(), chunk_flag});
}

void DeliveryEvidence::mark_broken() {
    std::lock_guard lock(mu_);
    broken_ = true;
    settle_one();
}

bool DeliveryEvidence::broken() const {
    std::lock_guard lock(mu_);
    return broken_;
}

std::vector<DeliveryEvidence::Written> DeliveryEvidence::written() const {
    std::lock_guard lock(mu_);
    return written_;
}

std::shared_ptr<DeliveryEvidence> delivery_evidence_new() {
    return std::make_shared<DeliveryEvidence>();
}

namespace {

void writer_thread(PtyInputSink sink, std::shared_ptr<WriterQueue<PtyWrite>> queue,
                   std::shared_ptr<DeliveryBookkeeping> bookkeeping) {
    struct Release {
        WriterQueue<PtyWrite>& queue;
        ~Release() { queue.release(); }
    };
    while (auto record = queue->pop_claimed()) {
        std::shared_ptr<DeliveryEvidence> settles;
        {
            Release release{*queue};
            if (record->kind != PtyWrite::Injected) {
                // A terminal that no longer takes input shows in the session's exit.
                (void)sink(record->bytes);
                continue;
            }
            bookkeeping->in_flight.store(true);
            {
                std::lock_guard lock(bookkeeping->writing_mu);
                bookkeeping->writing = record->evidence;
            }
            auto written = sink(record->bytes);
            {
                std::lock_guard lock(bookkeeping->writing_mu);
                bookkeeping->writing.reset();
            }
            if (record->evidence) {
                if (written) {
                    record->evidence->record(record->bytes, record->chunk_flag, bookkeeping.get());
                    settles = record->evidence;
                } else {
                    record->evidence->mark_broken();
                }
            }
            bookkeeping->unproven.store(!written.has_value());
            bookkeeping->in_flight.store(false);
        }
        if (settles) settles->settled();
    }
}

}  // namespace

std::size_t input_queue_depth() {
    return static_cast<std::size_t>(*proto::tunable_number("VYN_INPUT_QUEUE_DEPTH"));
}

PtyInputWriter::~PtyInputWriter() {
    // The last holder is gone: the thread writes what is queued and ends.
    if (queue_) queue_->close();
}

std::shared_ptr<PtyInputWriter> pty_input_writer_new(PtyInputSink sink, std::string endpoint,
                                                     BackpressureRecorder recorder, PtyInputTrySink try_sink,
                                                     std::function<void()> stop_sink) {
    std::shared_ptr<PtyInputWriter> writer(new PtyInputWriter());
    writer->try_sink_ = std::move(try_sink);
    writer->stop_sink_ = std::move(stop_sink);
    writer->queue_ = std::make_shared<WriterQueue<PtyWrite>>(input_queue_depth());
    writer->endpoint_ = std::move(endpoint);
    writer->bookkeeping_ = std::make_shared<DeliveryBookkeeping>();
    writer->recorder_ = recorder ? std::move(recorder) : BackpressureRecorder(set_input_backpressure);
    std::thread([sink = std::move(sink), queue = writer->queue_, bookkeeping = writer->bookkeeping_] {
        sys::set_thread_name("pty-input");
        writer_thread(sink, queue, bookkeeping);
    }).detach();
    return writer;
}

namespace {

// Writes what the terminal takes at once of a record the caller holds the
// queue for, and releases the queue: true when nothing of the record is
// left, else what is left goes back first. An injected write keeps the
// writer's account: it is marked in flight while at the terminal, and the
// part written is given to its evidence at once. `counted` says the record
// was queued, so its evidence already waits for it.
bool write_claimed(WriterQueue<PtyWrite>& queue, const PtyInputTrySink& try_sink, DeliveryBookkeeping& bookkeeping,
                   PtyWrite& record, bool counted) {
    if (record.kind != PtyWrite::Injected) {
        auto written = try_sink(record.bytes);
        // A terminal that no longer takes input shows in the session's exit.
        const std::size_t done = written ? std::min(*written, record.bytes.size()) : record.bytes.size();
        if (done == record.bytes.size()) {
            queue.release();
            return true;
        }
        record.bytes.erase(0, done);
        queue.release(std::move(record));
        return false;
    }
    bookkeeping.in_flight.store(true);
    {
        std::lock_guard lock(bookkeeping.writing_mu);
        bookkeeping.writing = record.evidence;
    }
    auto written = try_sink(record.bytes);
    {
        std::lock_guard lock(bookkeeping.writing_mu);
        bookkeeping.writing.reset();
    }
    const std::size_t done = written ? std::min(*written, record.bytes.size()) : 0;
    if (!written) {
        if (record.evidence) record.evidence->mark_broken();
    } else if (done > 0 && record.evidence) {
        // A text's first part is a middle chunk: its last chunk is what follows.
        const bool whole = done == record.bytes.size();
        const std::uint8_t flag =
            whole || record.chunk_flag == PtyWrite::Key ? record.chunk_flag : std::uint8_t{PtyWrite::MiddleChunk};
        record.evidence->record(std::string_view(record.bytes).substr(0, done), flag, &bookkeeping);
    }
    bookkeeping.unproven.store(!written.has_value());
    bookkeeping.in_flight.store(false);
    if (!written || done == record.bytes.size()) {
        const auto settles = written && counted ? record.evidence : nullptr;
        queue.release();
        if (settles) settles->settled();
        return true;
    }
    record.bytes.erase(0, done);
    // The rest waits again and keeps the record's place in the account; one
    // that was never queued takes a place now, before the queue has it.
    if (record.evidence && !counted) record.evidence->queued();
    queue.release(std::move(record));
    return false;
}

// A write with nothing ahead of it goes to the terminal on the caller's
// thread, without waiting: a key or a message's text then costs no hand-over
// to the writer. What the terminal does not take at once is queued first, so
// order holds.
bool write_direct(WriterQueue<PtyWrite>& queue, const PtyInputTrySink& try_sink, DeliveryBookkeeping& bookkeeping,
                  PtyWrite& record) {
    if (!try_sink || record.kind == PtyWrite::Probe || !queue.claim_idle()) return false;
    (void)write_claimed(queue, try_sink, bookkeeping, record, false);
    return true;
}

// The terminal takes input again: what is queued goes, in order, until the
// terminal is full (the queue's release arms the next wait for room) or the
// queue is empty. A closed queue with nothing left is taken off the loop.
void drain_on_loop(WriterQueue<PtyWrite>& queue, const PtyInputTrySink& try_sink, DeliveryBookkeeping& bookkeeping,
                   term::LoopKey key) {
    while (auto record = queue.try_pop_claimed())
        if (!write_claimed(queue, try_sink, bookkeeping, *record, true)) return;
    if (queue.finished()) term::TermLoop::shared().remove(key);
}

}  // namespace

std::shared_ptr<PtyInputWriter> pty_input_writer_for(std::shared_ptr<term::PtyWriter> terminal,
                                                     std::string endpoint) {
    auto try_sink = [terminal](std::string_view bytes) { return term::pty_try_write(*terminal, bytes); };
    auto stop_sink = [terminal] { term::pty_writer_stop(*terminal); };
    std::shared_ptr<PtyInputWriter> writer(new PtyInputWriter());
    writer->try_sink_ = try_sink;
    writer->stop_sink_ = stop_sink;
    writer->queue_ = std::make_shared<WriterQueue<PtyWrite>>(input_queue_depth());
    writer->endpoint_ = endpoint;
    writer->bookkeeping_ = std::make_shared<DeliveryBookkeeping>();
    writer->recorder_ = BackpressureRecorder(set_input_backpressure);
    // What the terminal does not take at once waits on the loop for room:
    // the queue arms that wait whenever it holds something nobody writes.
    auto key = std::make_shared<std::atomic<term::LoopKey>>(0);
    // A queue closed with nothing left is taken off the loop at once: a
    // terminal that takes nothing would never wake its wait for room.
    writer->queue_->on_ready([key, queue = writer->queue_.get()] {
        const auto k = key->load();
        if (!k) return;
        if (queue->finished())
            term::TermLoop::shared().remove(k);
        else
            term::TermLoop::shared().arm(k, sys::Interest::WriteOnce);
    });
    auto added = term::TermLoop::shared().add(
        terminal->fd(), sys::Interest::None,
        [terminal, try_sink, queue = writer->queue_, bookkeeping = writer->bookkeeping_](const sys::PollEvent& event) {
            drain_on_loop(*queue, try_sink, *bookkeeping, event.key);
        });
    auto reads_lines = [terminal] { return terminal->reads_lines(); };
    if (!added) {
        // No loop for this terminal: a writer thread of its own serves it.
        auto threaded =
            pty_input_writer_new([terminal](std::string_view bytes) { return term::pty_write(*terminal, bytes); },
                                 std::move(endpoint), {}, try_sink, stop_sink);
        threaded->reads_lines_ = std::move(reads_lines);
        return threaded;
    }
    writer->reads_lines_ = std::move(reads_lines);
    key->store(*added);
    return writer;
}

bool pty_write_record(PtyInputWriter& writer, PtyWrite record) {
    return pty_write_queued(writer, std::move(record), false);
}

bool pty_write_record_paced(PtyInputWriter& writer, PtyWrite record) {
    return pty_write_queued(writer, std::move(record), true);
}

bool pty_write_queued(PtyInputWriter& writer, PtyWrite record, bool wait_for_room) {
    if (write_direct(*writer.queue_, writer.try_sink_, *writer.bookkeeping_, record)) {
        if (writer.backpressure_.exchange(false, std::memory_order_acq_rel))
            writer.recorder_(writer.endpoint_, false);
        return true;
    }
    auto evidence = record.evidence;
    const bool injected = record.kind == PtyWrite::Injected;
    if (injected && evidence) evidence->queued();
    const auto pushed = wait_for_room ? writer.queue_->push_waiting(std::move(record))
                                      : writer.queue_->try_push(std::move(record));
    switch (pushed) {
        case WriterQueue<PtyWrite>::Push::Taken:
            if (writer.backpressure_.exchange(false, std::memory_order_acq_rel))
                writer.recorder_(writer.endpoint_, false);
            return true;
        case WriterQueue<PtyWrite>::Push::Full:
            if (injected && evidence) evidence->mark_broken();
            if (!writer.backpressure_.exchange(true, std::memory_order_acq_rel))
                writer.recorder_(writer.endpoint_, true);
            return false;
        case WriterQueue<PtyWrite>::Push::Closed:
            if (injected && evidence) evidence->mark_broken();
            return false;
    }
    return false;
}

bool pty_write_plain(PtyInputWriter& writer, std::string_view bytes) {
    return pty_write_record(writer, PtyWrite::plain(std::string(bytes)));
}

void pty_input_writer_close(PtyInputWriter& writer) {
    if (writer.stop_sink_) writer.stop_sink_();
    for (auto& record : writer.queue_->close_and_take())
        if (record.kind == PtyWrite::Injected && record.evidence) record.evidence->mark_broken();
    std::shared_ptr<DeliveryEvidence> writing;
    {
        std::lock_guard lock(writer.bookkeeping_->writing_mu);
        writing = writer.bookkeeping_->writing;
    }
    if (writing) writing->mark_broken();
}

void set_input_backpressure(const std::string& endpoint, bool on) {
    if (endpoint.empty()) return;
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return;
    // Best effort: the flag is a hint for the outside world, the refusal itself
    // has already been answered.
    (void)store::info_set_input_backpressure(*dir, on);
}

}  // namespace vyn::broker
