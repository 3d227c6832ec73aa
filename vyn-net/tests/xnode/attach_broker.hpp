// A scripted broker for the attach server's tests. Unlike the hubs' fake it
// serves every connection at once (the server holds two: the serving one,
// which subscribes to the stream and reads events, and the sending one), and
// its script reacts to requests: a step can wait until the serving connection
// has sent some request, so "subscribed" follows "subscribe" as it does in the
// broker. Every request and every stream send is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyn/proto/base64.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_records.hpp"
#include "vyn/wire/protocol.hpp"
#include "vyn/wire/record_codec.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/subscribe_records.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::net::xnode::attach_test {

namespace vw = ::vyn::wire;

// One thread accepts, each connection has its own reader, and one player runs the script. Readers
// answer `sessions` and `net-status`, record what arrives and wake the player; the first
// `net-stream-subscribe` picks the serving connection and starts the script on it. A test sets the
// script, lets its client connect and close, then reads the records, which are handed out as
// copies taken under mu_.
class AttachBroker {
  public:
    // One struct serves the three kinds, and play reads just the fields that belong to the step's
    // kind. event(), await() and pause() fill it by position, so a field added or moved here must
    // be matched there.
    struct Step {
        enum class Kind { Event, Await, Pause } kind = Kind::Event;
        vw::Envelope envelope;  // Event
        std::string request;      // Await: the request's kind word
        int count = 1;            // Await: until this many have arrived
        std::chrono::milliseconds pause{0};
    };
    struct Request {
        int conn = 0;
        std::string kind;
        vw::Json payload;
        std::chrono::steady_clock::time_point at;
    };
    // One `net-stream-send` with its base64 already decoded. The finish flag may come with a
    // record's bytes or with none, so a stream that ends without a record shows up as an empty,
    // finished entry.
    struct StreamSend {
        int conn = 0;
        std::string bytes;
        bool finish = false;
    };

    AttachBroker(std::string name, std::vector<vw::SessionInfo> sessions, std::uint64_t stream_id)
        : name_(std::move(name)), sessions_(std::move(sessions)), stream_id_(stream_id) {
        // Listening comes before the thread starts: a client can connect as soon as the
        // constructor returns, and a failure throws while there is no thread to join.
        auto listener = vw::transport_listen(name_);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
        accept_ = std::thread([this] { accept_loop(); });
    }
    ~AttachBroker() {
        {
            // The lock is released before the joins, because the other threads take mu_ themselves
            // on their way out. The flag is set before the notify so that a player waiting in an
            // Await step sees it and returns.
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        // Gets accept_loop out of its accept, which the join needs. Once that thread is gone
        // nothing adds to conns_ or readers_, so the loops below walk them without the lock.
        listener_->shutdown();
        accept_.join();
        if (player_.joinable()) player_.join();
        for (auto& conn : conns_)
            conn->shutdown();
        for (auto& t : readers_)
            t.join();
    }

    // The script played on the serving connection once it subscribes to the stream.
    void script(std::vector<Step> steps) { steps_ = std::move(steps); }

    std::vector<Request> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    std::vector<StreamSend> sends() {
        std::lock_guard lock(mu_);
        return sends_;
    }
    // Requests of one kind on the serving connection.
    std::vector<vw::Json> serving_requests(std::string_view kind) {
        std::lock_guard lock(mu_);
        std::vector<vw::Json> out;
        for (const auto& r : requests_)
            if (r.conn == serving_ && r.kind == kind) out.push_back(r.payload);
        return out;
    }
    std::vector<std::chrono::steady_clock::time_point> serving_request_times(std::string_view kind) {
        std::lock_guard lock(mu_);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const auto& r : requests_)
            if (r.conn == serving_ && r.kind == kind) out.push_back(r.at);
        return out;
    }
    // Every connection so far has been closed by its client, and all it sent is recorded.
    bool drained() {
        std::lock_guard lock(mu_);
        // Without the empty check this would hold before the first connection, as 0 == 0. Each
        // reader adds one to closed_ as it returns, so equal numbers mean that no reader is still
        // recording.
        return !conns_.empty() && closed_ == static_cast<int>(conns_.size());
    }
    // Waits (bounded) until the script has played to its end.
    bool played(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, within, [&] { return script_done_; });
    }

    // ---- Steps ----
    template <class K>
    static Step event(const typename K::Record& record) {
        return Step{Step::Kind::Event, vw::envelope_of<K>(record), {}, 1, {}};
    }
    // The count is a total over the connection's life, not since the last step: await("input", 2)
    // followed later by await("input", 3) waits for one more input.
    static Step await(std::string request, int count = 1) {
        return Step{Step::Kind::Await, {}, std::move(request), count, {}};
    }
    static Step pause(std::chrono::milliseconds ms) { return Step{Step::Kind::Pause, {}, {}, 1, ms}; }
    Step data(std::string bytes) {
        // The sequence number is taken when the step is built, not when it is played, so steps
        // must be built in playing order. A braced list does that, as its elements are evaluated
        // left to right.
        return event<vw::kind::NetStreamData>(
            vw::NetStreamData{stream_id_, data_seq_++, proto::b64_encode(bytes)});
    }
    // Carries the next unused number without advancing it: after two data steps, numbered 0 and 1,
    // the end is numbered 2.
    Step eof() { return event<vw::kind::NetStreamEof>(vw::NetStreamEof{stream_id_, data_seq_}); }
    static Step output(std::uint64_t session, std::uint64_t seq, std::string bytes) {
        return event<vw::kind::Output>(vw::OutputEvent{session, seq, proto::b64_encode(bytes), false});
    }
    static Step subscribed(std::uint64_t session, vw::SubscribeOutcome outcome,
                           std::optional<std::string> note = std::nullopt) {
        return event<vw::kind::Subscribed>(vw::SubscribedReply{session, std::move(outcome), std::move(note)});
    }

  private:
    void accept_loop() {
        for (;;) {
            auto conn = listener_->accept();
            if (!conn) return;
            // A connection whose hello fails is dropped here, before it gets an id or a reader, so
            // drained() does not count it.
            if (!vw::recv_hello(*conn, vw::Role::Brain)) continue;
            std::lock_guard lock(mu_);
            if (stopping_) return;
            // The size before the push, so ids start at 0 and are indexes into conns_.
            const int id = static_cast<int>(conns_.size());
            // Held by pointer so that the Stream stays at one address when the vector grows; its
            // reader and the player keep references to it.
            conns_.push_back(std::make_shared<vw::Stream>(std::move(*conn)));
            auto stream = conns_.back();
            readers_.emplace_back([this, id, stream] { read_loop(id, *stream); });
        }
    }

    void write(const vw::Stream& conn, const vw::Envelope& envelope) {
        // The reader's replies and the player's events can go to the same connection from two
        // threads, and their frames must not mix. It is a lock of its own, so a slow write does
        // not hold up the recording under mu_.
        std::lock_guard lock(write_mu_);
        (void)vw::write_frame(conn, envelope);
    }

    void read_loop(int id, const vw::Stream& conn) {
        for (;;) {
            auto env = vw::read_frame(conn);
            if (!env) {
                std::lock_guard lock(mu_);
                ++closed_;
                return;
            }
            if (env->kind == "sessions") {
                vw::SessionsReply reply;
                reply.sessions = sessions_;
                write(conn, vw::envelope_of<vw::kind::SessionsReply>(reply));
            }
            // The attach server asks it after a stream's last record, to know the record was sent.
            if (env->kind == "net-status") write(conn, vw::envelope_of<vw::kind::NetStatusReply>(vw::NetStatusReply{}));
            bool start = false;
            {
                std::lock_guard lock(mu_);
                requests_.push_back({id, env->kind, env->payload, std::chrono::steady_clock::now()});
                if (env->kind == "net-stream-send") {
                    auto req = vw::decode_record<vw::NetStreamSendReq>(env->payload);
                    if (req)
                        sends_.push_back({id, proto::b64_decode(req->data_b64).value_or("<bad base64>"), req->finish});
                }
                // Just the first subscription counts. A second start would assign to a player_
                // that is still joinable, which ends the process.
                if (env->kind == "net-stream-subscribe" && serving_ < 0) {
                    serving_ = id;
                    start = true;
                }
            }
            cv_.notify_all();
            // The script needs its own thread: this one must go on reading, since an Await step
            // waits for requests that are recorded here.
            if (start) player_ = std::thread([this, &conn] { play(conn); });
        }
    }

    // The caller must hold mu_, as the wait in play does; locking it again here would deadlock.
    int serving_count(const std::string& kind) {
        int n = 0;
        for (const auto& r : requests_)
            if (r.conn == serving_ && r.kind == kind) ++n;
        return n;
    }

    void play(const vw::Stream& conn) {
        for (const auto& step : steps_) {
            switch (step.kind) {
                case Step::Kind::Event:
                    write(conn, step.envelope);
                    break;
                case Step::Kind::Pause:
                    std::this_thread::sleep_for(step.pause);
                    break;
                case Step::Kind::Await: {
                    std::unique_lock lock(mu_);
                    // The wait is bounded so that a request that never comes cannot hang the test.
                    // After ten seconds the script goes on with its next step.
                    if (!cv_.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return stopping_ || serving_count(step.request) >= step.count; }))
                        stalled_ = true;
                    if (stopping_) return;
                    break;
                }
            }
        }
        std::lock_guard lock(mu_);
        script_done_ = true;
        cv_.notify_all();
    }

    std::string name_;
    std::vector<vw::SessionInfo> sessions_;
    std::uint64_t stream_id_;
    std::uint64_t data_seq_ = 0;
    std::optional<vw::Listener> listener_;
    std::thread accept_;
    std::thread player_;
    std::vector<std::shared_ptr<vw::Stream>> conns_;
    std::vector<std::thread> readers_;
    // Set through script() before the client connects, because play walks it without a lock.
    std::vector<Step> steps_;
    std::mutex mu_;
    std::mutex write_mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
    std::vector<StreamSend> sends_;
    // No connection has the id -1, so the serving_ queries find nothing until a stream
    // subscription arrives. From then on they also cover what that connection had sent earlier.
    int serving_ = -1;
    int closed_ = 0;
    bool stopping_ = false;
    bool script_done_ = false;
    bool stalled_ = false;
};

}  // namespace vyn::net::xnode::attach_test
