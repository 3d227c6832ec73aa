#include "vyn/broker/broker_server.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "vyn/proto/tunables.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/wire/error_event.hpp"

namespace vyn::broker {

namespace {

// Every broker server's connections being served, together.
std::atomic<std::size_t> served_now{0};

// Test switches that make the broker answer a newer word as an older broker would.
bool answered_as_unknown(std::string_view word) {
    if (word == kind::SpawnFresh::word) return proto::tunable_on("VYN_TEST_SPAWN_FRESH_UNSUPPORTED");
    if (word == kind::NetStreamOpener::word) return proto::tunable_on("VYN_TEST_STREAM_OPENER_UNSUPPORTED");
    return false;
}

}  // namespace

std::string unknown_kind_message(std::string_view kind) {
    return "unknown command kind " + json_quoted(kind);
}

std::expected<CheckoutResult, IoError> broker_send_error(BrokerConn& conn, std::string_view message) {
    return conn.checkout(envelope_of<kind::Error>(ErrorEvent{std::string(message)}));
}

BrokerServer::BrokerServer(Listener listener, BrokerServerOptions options)
    : listener_(std::move(listener)), options_(std::move(options)) {}

BrokerServer::~BrokerServer() {
    shutdown();
    std::unique_lock lock(conns_mu_);
    for (auto& [slot, conn] : live_)
        conn.socket->shutdown();  // ends each blocked read
    // Each connection thread moves its own handle to `finished_` as it ends.
    for (;;) {
        conns_cv_.wait(lock, [&] { return live_.empty() || !finished_.empty(); });
        std::vector<sys::StackThread> done;
        done.swap(finished_);
        bool last = live_.empty();
        lock.unlock();
        for (auto& t : done)
            t.join();
        if (last) return;
        lock.lock();
    }
}

void BrokerServer::shutdown() {
    shutting_down_.store(true);
    listener_.shutdown();
    listener_.remove_name();
    std::lock_guard lock(conns_mu_);
    conns_cv_.notify_all();
}

void BrokerServer::await_connection_end() {
    std::unique_lock lock(conns_mu_);
    const auto seen = ended_;
    conns_cv_.wait_for(lock, sys::accept_pause, [&] { return ended_ != seen || shutting_down_.load(); });
}

void BrokerServer::reap_finished() {
    std::vector<sys::StackThread> done;
    {
        std::lock_guard lock(conns_mu_);
        done.swap(finished_);
    }
    for (auto& t : done)
        t.join();
}

std::expected<void, IoError> BrokerServer::run_accept_loop() {
    // Out of descriptors, the loop accepts again as soon as a connection of
    // its own has ended and given its descriptor back, not a whole pause
    // later: clients that hung up before a word (a flood gone, sends given
    // up) end within a moment each, and a pause per handful of them would
    // keep a live request waiting behind them in the backlog for minutes.
    const std::function<void()> out_of_descriptors = [this] { await_connection_end(); };
    for (;;) {
        auto stream = listener_.accept(out_of_descriptors);
        if (shutting_down_.load()) return {};  // a late connection is dropped with the stream
        // Whatever one accept met, the sessions this broker hosts outlive it:
        // the loop waits a while (no spin) and accepts again.
        if (!stream) {
            std::this_thread::sleep_for(sys::accept_pause);
            continue;
        }
        reap_finished();
        std::lock_guard lock(conns_mu_);
        // Past the bound the connection is closed unread, at once: the ones
        // being served keep their threads and their answers.
        if (live_.size() >= options_.max_connections()) continue;
        std::uint64_t slot = next_slot_++;
        auto socket = stream->shared_socket();
        // The thread moves its own handle to `finished_` when it ends; it cannot
        // get there before this insertion, which holds the same lock. It starts
        // on this thread's processor, which falls idle as the loop goes back to
        // its accept.
        auto held = std::make_shared<Stream>(std::move(*stream));
        auto thread = sys::start_thread_here("broker-conn", 0, [this, slot, held] {
            serve(std::move(*held));
            std::lock_guard end(conns_mu_);
            {
                auto node = live_.extract(slot);
                if (!node.empty()) finished_.push_back(std::move(node.mapped().thread));
            }
            // The node held the socket's last reference: its descriptor is closed.
            ++ended_;
            served_now.fetch_sub(1, std::memory_order_relaxed);
            conns_cv_.notify_all();
        });
        // No thread to serve it: this connection is closed with its stream, the
        // next may fare better.
        if (thread) {
            live_.emplace(slot, Live{std::move(*thread), std::move(socket)});
            served_now.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

std::size_t broker_connections_served() {
    return served_now.load(std::memory_order_relaxed);
}

void BrokerServer::serve(Stream stream) {
    auto [recv, send] = split(std::move(stream));
    // A controller may pass its terminal with "hand-terminal"; kept one at a
    // time, and closed with the connection when no request takes it.
    recv.socket().keep_received_descriptors();
    auto conn =
        conn_open(std::move(send), BrokerConnOptions{options_.write_bound(), options_.stats, options_.sink});
    conn->append_label("role=brain");
    if (recv_hello(recv, Role::Brain, std::chrono::steady_clock::now() + options_.hello_wait())) {
        // Silent after its hello, a connection only holds a slot of the cap;
        // once it has asked, it may wait as long as its request does.
        std::optional<wire::Deadline> first = std::chrono::steady_clock::now() + options_.request_wait();
        // The thread waits for input alone, then reads what came: blocked in a
        // read it would also wake each time the client takes a frame written
        // to it (a live output chunk, say), on the client's processor, just
        // when the client has that frame to paint.
        wire::FrameBuffer frames = wire::FrameBuffer::with_binary();
        for (;;) {
            auto frame = frames.next_any();
            if (!frame) {
                auto ready = recv.socket().wait_readable(first);
                if (!ready || !*ready) break;
                auto more = frames.fill(recv);
                if (!more || !*more) break;
                continue;
            }
            if (!*frame) break;  // no resynchronisation: any read failure ends the connection
            first.reset();
            if (auto* binary = std::get_if<BinaryFrame>(&**frame)) {
                if (!dispatch_binary(*conn, *binary)) break;
                continue;
            }
            BrokerRequest request{conn, std::move(std::get<Envelope>(**frame))};
            dispatch(request);
        }
    }
    if (options_.on_connection_end) options_.on_connection_end(*conn);
    conn->release();
    recv.shutdown();
}

bool BrokerServer::dispatch_binary(BrokerConn& conn, const BinaryFrame& frame) {
    if (frame.kind != BinaryKind::Keys || !keys_handler_) return false;
    auto handled = keys_handler_(conn, frame.session_id, frame.bytes);
    if (!handled) (void)broker_send_error(conn, handled.error());
    return true;
}

void BrokerServer::dispatch(BrokerRequest& request) {
    const std::string& word = request.envelope.kind;
    auto index = request_index_of(word);
    if (!index || !handlers_[*index] || answered_as_unknown(word)) {
        (void)broker_send_error(*request.conn, unknown_kind_message(word));
        return;
    }
    auto handled = handlers_[*index](request);
    if (!handled) (void)broker_send_error(*request.conn, handled.error());
}

}  // namespace vyn::broker
