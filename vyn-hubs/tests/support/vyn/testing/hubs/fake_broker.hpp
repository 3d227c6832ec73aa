// A scripted stand-in for the session broker's socket, for the shell host's
// and the shell channel's tests: it serves one connection at a time on its own
// thread, answers "sessions" with the sessions it was given, records every
// spawn, subscribe, input and teardown, answers each stamped input as its
// mode says, and each spawn as `spawn_answer` says. For the cross-node
// exchanges it also plays peer streams: "net-stream-open" gets the next
// stream id, every "net-stream-send" is recorded, and a "net-stream-subscribe"
// plays the script given for that stream (data, end, a broker "error",
// pauses, data of another stream).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyn/proto/base64.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_records.hpp"
#include "vyn/wire/protocol.hpp"
#include "vyn/wire/record_codec.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/spawn_records.hpp"
#include "vyn/wire/subscribe_records.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::testing::hubs {

// The thread started by the constructor only accepts; each connection then gets a worker thread
// that runs serve_one(). What the workers record is kept under mu_ and read through the methods
// that return copies. The plain public fields steer the answers and are to be set before a client
// sends the request that reads them, while spawn_answer is atomic and may be switched between
// requests.
class FakeBroker {
  public:
    enum class InputMode {
        Apply,        // "applied" for another op id first, then for this one
        Exit,         // the session's "exit"
        BrokerError,  // an "error"
        Silent,       // nothing
    };

    // Throws std::runtime_error with the listener's error text when the name cannot be listened
    // on. The thread starts last because serve() uses listener_ straight away.
    FakeBroker(std::string name, std::vector<wire::SessionInfo> sessions, InputMode mode = InputMode::Apply)
        : name_(std::move(name)), sessions_(std::move(sessions)), mode_(mode) {
        auto listener = wire::transport_listen(name_);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. Shutting the listener down ends the accept loop, and joining that thread
    // means no connection or worker can be added any more. Shutting the open connections down then
    // ends the workers' pending reads, so the final joins can return.
    ~FakeBroker() {
        listener_->shutdown();
        thread_.join();
        {
            std::lock_guard lock(open_mu_);
            for (const auto& conn : open_)
                conn.shutdown();
        }
        // No lock is needed here, as the accepting thread was the only one to add workers and it
        // has been joined.
        for (auto& worker : workers_)
            worker.join();
    }

    const std::string& name() const { return name_; }
    // Counts accepted connections, including one whose hello then fails.
    int connections() const { return connections_.load(); }
    // Like the other record readers, this returns a copy taken under mu_, so a test may call it
    // while workers are still appending. It is a snapshot: for a request that gets no reply, the
    // test has to wait until the entry shows up.
    std::vector<std::string> inputs() {
        std::lock_guard lock(mu_);
        return inputs_;
    }
    std::vector<wire::SpawnReq> spawns() {
        std::lock_guard lock(mu_);
        return spawns_;
    }
    std::vector<std::uint64_t> teardowns() {
        std::lock_guard lock(mu_);
        return teardowns_;
    }
    std::vector<std::uint64_t> subscribed() {
        std::lock_guard lock(mu_);
        return subscribed_;
    }
    // The pid the next spawn reports, and the start stamp.
    std::optional<std::uint32_t> spawn_pid = 4242;
    // Copied into the "spawned" replies together with spawn_pid. Neither is used up by a spawn, so
    // both hold until the test changes them.
    std::optional<std::uint64_t> spawn_stamp;
    enum class SpawnAnswer {
        Spawned,   // "spawned" (and for "spawn-fresh" too)
        Conflict,  // "spawn-conflict" for "spawn-fresh", with session 9; "spawned" for "spawn"
        Error,     // an "error"
        Silent,    // nothing
    };
    // Read once per spawn request on a worker's thread, hence atomic.
    std::atomic<SpawnAnswer> spawn_answer{SpawnAnswer::Spawned};
    // How many "spawn" and "spawn-fresh" requests came in.
    int spawn_requests() {
        std::lock_guard lock(mu_);
        return static_cast<int>(spawns_.size());
    }

    // ---- Peer streams ----
    struct StreamStep {
        // The kind decides which other field counts: text for the two data kinds and the broker
        // error, pause for Pause, neither for the two ends.
        enum class Kind { Data, End, BrokerError, Pause, OtherStreamData, OtherStreamEnd } kind = Kind::Data;
        std::string text;  // the bytes, or the broker's error text
        std::chrono::milliseconds pause{0};
        static StreamStep data(std::string bytes) { return {Kind::Data, std::move(bytes), {}}; }
        static StreamStep end() { return {Kind::End, {}, {}}; }
        static StreamStep broker_error(std::string text) { return {Kind::BrokerError, std::move(text), {}}; }
        static StreamStep wait(std::chrono::milliseconds ms) { return {Kind::Pause, {}, ms}; }
        // Goes out under the subscribed stream's id plus 1000, to check that a client sorts out
        // frames that are not for its stream.
        static StreamStep other_stream_data(std::string bytes) {
            return {Kind::OtherStreamData, std::move(bytes), {}};
        }
        static StreamStep other_stream_end() { return {Kind::OtherStreamEnd, {}, {}}; }
    };
    struct StreamSend {
        std::uint64_t stream_id = 0;
        std::string bytes;
        bool finish = false;
    };
    // The id the next "net-stream-open" gets (then counting up).
    std::uint64_t next_stream_id = 5;
    // The next "net-stream-open"s are answered with a broker "error" of these
    // texts, one each, before any is opened.
    std::vector<std::string> stream_open_errors;
    // The op stamps "net-stream-open" was asked with, in order (none: 0).
    std::vector<std::uint64_t> stream_open_ops() {
        std::lock_guard lock(mu_);
        return open_ops_;
    }
    // "net-dial" is answered with this connection and the "id" of the address
    // asked for, or with a broker "error" of `dial_error` when it is set.
    std::uint64_t dial_conn_id = 3;
    std::optional<std::string> dial_error;
    // The dials answered before `dial_error` takes (a peer that refuses only
    // the later ones).
    std::size_t dials_before_error = 0;
    // The addresses "net-dial" was asked for, in order.
    std::vector<proto::Json> dials() {
        // Includes the dials that were refused with dial_error.
        std::lock_guard lock(mu_);
        return dials_;
    }
    // Replaces an earlier script for the same stream. The steps are copied when the subscribe
    // arrives, so the script has to be set before that, and a change made later affects the next
    // subscribe only.
    void script_stream(std::uint64_t stream_id, std::vector<StreamStep> steps) {
        std::lock_guard lock(mu_);
        scripts_[stream_id] = std::move(steps);
    }
    std::vector<StreamSend> stream_sends() {
        std::lock_guard lock(mu_);
        return stream_sends_;
    }
    // The connection ids streams were opened on, in order.
    std::vector<std::uint64_t> streams_opened_on() {
        std::lock_guard lock(mu_);
        return opened_on_;
    }
    std::vector<std::uint64_t> streams_subscribed() {
        std::lock_guard lock(mu_);
        return stream_subscribed_;
    }
    // The streams "net-stream-unsubscribe" and "net-stream-retire" were asked
    // for, in order; each is answered as removed.
    std::vector<std::uint64_t> streams_unsubscribed() {
        std::lock_guard lock(mu_);
        return stream_unsubscribed_;
    }
    std::vector<std::uint64_t> streams_retired() {
        std::lock_guard lock(mu_);
        return stream_retired_;
    }
    // Per "net-stream-open", whether it asked for a connection-bound stream;
    // per "net-stream-retire", whether it was terminal.
    std::vector<bool> opens_bound() {
        std::lock_guard lock(mu_);
        return opens_bound_;
    }
    std::vector<bool> retires_terminal() {
        std::lock_guard lock(mu_);
        return retires_terminal_;
    }

  private:
    // Runs on thread_ until the listener is shut down, which makes accept() fail.
    void serve() {
        for (;;) {
            auto conn = listener_->accept();
            if (!conn) return;
            ++connections_;
            {
                std::lock_guard lock(open_mu_);
                // The copy kept here is what the destructor uses to shut the connection down while
                // its worker is blocked reading. It is stored before the worker starts.
                open_.push_back(*conn);
            }
            // Each connection is served on its own, as the broker does: a
            // client may open a second while its first is still open.
            workers_.emplace_back([this, conn = std::move(*conn)] {
                // A connection whose hello fails gets no reply, and its worker ends.
                if (wire::recv_hello(conn, wire::Role::Brain)) serve_one(conn);
            });
        }
    }

    // Reads one frame at a time until the connection ends. A kind not listed here is skipped
    // without an answer. For several kinds a payload that does not decode returns, which stops
    // serving this connection, while "spawn", "subscribe", "session-teardown" and
    // "net-stream-open" carry on.
    void serve_one(const wire::Stream& conn) {
        for (;;) {
            auto env = wire::read_frame(conn);
            if (!env) return;
            const auto& kind = env->kind;
            if (kind == "sessions") {
                wire::SessionsReply reply;
                // Set at construction and never changed, so it is read without the lock.
                reply.sessions = sessions_;
                (void)wire::write_frame(conn, wire::envelope_of<wire::kind::SessionsReply>(reply));
            } else if (kind == "subscribe") {
                auto req = wire::decode_record<wire::SubscribeReq>(env->payload);
                // A subscribe is recorded but gets no reply.
                std::lock_guard lock(mu_);
                if (req) subscribed_.push_back(req->session_id);
            } else if (kind == "spawn" || kind == "spawn-fresh") {
                auto req = wire::decode_record<wire::SpawnReq>(env->payload);
                {
                    std::lock_guard lock(mu_);
                    // The lock covers the record alone and is released before the answer is
                    // written, so a slow client does not hold up the other workers or the test.
                    if (req) spawns_.push_back(*req);
                }
                // A request that did not decode is still answered, with an empty endpoint.
                answer_spawn(conn, kind == "spawn-fresh", req ? req->endpoint : std::string());
            } else if (kind == "session-teardown") {
                auto req = wire::decode_record<wire::TeardownReq>(env->payload);
                std::lock_guard lock(mu_);
                // A teardown that names no session is recorded as 0. No reply is sent.
                if (req) teardowns_.push_back(req->session_id.value_or(0));
            } else if (kind == "net-dial") {
                auto req = wire::decode_record<wire::NetDialReq>(env->payload);
                if (!req) return;
                std::size_t dialled = 0;
                {
                    std::lock_guard lock(mu_);
                    dials_.push_back(req->addr);
                    // The count is taken under the same lock as the insertion, so two connections
                    // dialling at once get different numbers.
                    dialled = dials_.size();
                }
                // With dials_before_error at 1, the first dial compares 1 > 1 and is answered, and
                // the second compares 2 > 1 and gets the error. At 0 the first dial already fails.
                if (dial_error && dialled > dials_before_error) {
                    (void)wire::write_frame(
                        conn, wire::envelope_of<wire::kind::Error>(wire::ErrorEvent{*dial_error}));
                    continue;
                }
                wire::NetDialed dialed;
                dialed.conn_id = dial_conn_id;
                // The type is checked step by step because reading a string out of another JSON
                // type would throw. An address without a string "id" leaves remote_id_hex at its
                // default.
                if (req->addr.is_object() && req->addr.contains("id") && req->addr["id"].is_string())
                    dialed.remote_id_hex = req->addr["id"].get<std::string>();
                dialed.applied_now = true;
                (void)wire::write_frame(conn, wire::envelope_of<wire::kind::NetDialed>(dialed));
            } else if (kind == "net-stream-open") {
                auto req = wire::decode_record<wire::NetStreamOpenReq>(env->payload);
                std::optional<std::string> refusal;
                {
                    std::lock_guard lock(mu_);
                    // Recorded before the refusal is decided, so refused opens appear too. A
                    // request without an op id, or one that does not decode, counts as 0.
                    open_ops_.push_back(req && req->op_id ? *req->op_id : 0);
                    opens_bound_.push_back(req && req->lifetime == wire::StreamLifetime::ConnectionBound);
                    if (!stream_open_errors.empty()) {
                        // Each open takes one text from the front. With two texts set, the first
                        // two opens fail and the third is granted.
                        refusal = stream_open_errors.front();
                        stream_open_errors.erase(stream_open_errors.begin());
                    }
                }
                if (refusal) {
                    (void)wire::write_frame(conn, wire::envelope_of<wire::kind::Error>(wire::ErrorEvent{*refusal}));
                    // The connection stays usable after a refusal, and no stream id has been
                    // spent: the next granted open still gets next_stream_id.
                    continue;
                }
                wire::NetStreamOpened opened;
                {
                    std::lock_guard lock(mu_);
                    // The id is handed out and the connection noted under one lock, so the order
                    // of opened_on_ is the order of the ids. Starting from 5, its first entry
                    // belongs to stream 5 and its second to stream 6.
                    opened.stream_id = next_stream_id++;
                    opened.conn_id = req ? req->conn_id : 0;
                    opened_on_.push_back(opened.conn_id);
                }
                opened.applied_now = true;
                (void)wire::write_frame(conn, wire::envelope_of<wire::kind::NetStreamOpened>(opened));
            } else if (kind == "net-stream-send") {
                auto req = wire::decode_record<wire::NetStreamSendReq>(env->payload);
                if (!req) return;
                std::lock_guard lock(mu_);
                // Data that is not valid base64 is stored as a marker text, so it shows up in the
                // test's comparison and is not lost. A send gets no reply.
                stream_sends_.push_back(
                    {req->stream_id, proto::b64_decode(req->data_b64).value_or("<bad base64>"), req->finish});
            } else if (kind == "net-stream-unsubscribe") {
                auto req = wire::decode_record<wire::NetStreamIdReq>(env->payload);
                if (!req) return;
                {
                    std::lock_guard lock(mu_);
                    stream_unsubscribed_.push_back(req->stream_id);
                }
                (void)wire::write_frame(conn, wire::envelope_of<wire::kind::NetStreamUnsubscribed>(
                                                  wire::NetStreamRemoved{req->stream_id, true}));
            } else if (kind == "net-stream-retire") {
                auto req = wire::decode_record<wire::NetStreamRetireReq>(env->payload);
                if (!req) return;
                {
                    std::lock_guard lock(mu_);
                    // Both lists grow under one lock, so the same position in streams_retired()
                    // and retires_terminal() describes the same request.
                    stream_retired_.push_back(req->stream_id);
                    retires_terminal_.push_back(req->terminal);
                }
                (void)wire::write_frame(conn, wire::envelope_of<wire::kind::NetStreamRetired>(
                                                  wire::NetStreamRemoved{req->stream_id, true}));
            } else if (kind == "net-stream-subscribe") {
                auto req = wire::decode_record<wire::NetStreamSubscribeReq>(env->payload);
                if (!req) return;
                // The script plays on this worker, so further frames on the same connection wait
                // until it is done, pauses included. Other connections are served meanwhile.
                play_stream(conn, req->stream_id, req->from_seq);
            } else if (kind == "input") {
                auto req = wire::decode_record<wire::InputReq>(env->payload);
                if (!req) return;
                {
                    std::lock_guard lock(mu_);
                    // The input is recorded before it is answered, so a client that has its reply
                    // can already find the bytes in inputs().
                    inputs_.push_back(proto::b64_decode(req->data_b64).value_or("<bad base64>"));
                }
                answer_input(conn, *req);
            }
        }
    }

    void answer_spawn(const wire::Stream& conn, bool fresh, const std::string& endpoint) {
        switch (spawn_answer.load()) {
            case SpawnAnswer::Conflict:
                // A conflict applies to "spawn-fresh" alone. A plain "spawn" in this mode falls
                // through and is answered as spawned.
                if (fresh) {
                    (void)wire::write_frame(conn, wire::envelope_of<wire::kind::SpawnConflict>(
                                                      wire::SpawnConflict{endpoint, 9}));
                    return;
                }
                [[fallthrough]];
            case SpawnAnswer::Spawned:
                (void)wire::write_frame(
                    conn, wire::envelope_of<wire::kind::Spawned>(wire::Spawned{7, spawn_pid, spawn_stamp}));
                return;
            case SpawnAnswer::Error:
                (void)wire::write_frame(
                    conn, wire::envelope_of<wire::kind::Error>(wire::ErrorEvent{"no such program"}));
                return;
            case SpawnAnswer::Silent:
                return;
        }
    }

    void play_stream(const wire::Stream& conn, std::uint64_t stream_id, std::uint64_t from_seq) {
        std::vector<StreamStep> steps;
        {
            std::lock_guard lock(mu_);
            stream_subscribed_.push_back(stream_id);
            // The steps are copied so that mu_ is not held through the writes and pauses below. A
            // stream without a script gets an empty one from the map, so nothing is sent. A second
            // subscribe plays the script again from its first step.
            steps = scripts_[stream_id];
        }
        // Numbering starts where the client asked. With from_seq 4, two data steps go out as 4 and
        // 5, and an end after them carries 6.
        std::uint64_t seq = from_seq;
        // For stream 5 the foreign frames carry 1005.
        const std::uint64_t other = stream_id + 1000;
        for (const auto& step : steps) {
            switch (step.kind) {
                case StreamStep::Kind::Data:
                    (void)wire::write_frame(
                        conn, wire::envelope_of<wire::kind::NetStreamData>(
                                  wire::NetStreamData{stream_id, seq++, proto::b64_encode(step.text)}));
                    break;
                // Neither an end nor a broker error stops the loop, so a script can go on to send
                // frames after them.
                case StreamStep::Kind::End:
                    (void)wire::write_frame(conn, wire::envelope_of<wire::kind::NetStreamEof>(
                                                      wire::NetStreamEof{stream_id, seq}));
                    break;
                case StreamStep::Kind::BrokerError:
                    (void)wire::write_frame(
                        conn, wire::envelope_of<wire::kind::Error>(wire::ErrorEvent{step.text}));
                    break;
                case StreamStep::Kind::Pause:
                    std::this_thread::sleep_for(step.pause);
                    break;
                // Foreign data has its own counter, which leaves the numbering of the subscribed
                // stream without gaps. It runs on across subscribes and does not start from
                // from_seq.
                case StreamStep::Kind::OtherStreamData:
                    (void)wire::write_frame(
                        conn, wire::envelope_of<wire::kind::NetStreamData>(
                                  wire::NetStreamData{other, other_seq_++, proto::b64_encode(step.text)}));
                    break;
                case StreamStep::Kind::OtherStreamEnd:
                    (void)wire::write_frame(conn, wire::envelope_of<wire::kind::NetStreamEof>(
                                                      wire::NetStreamEof{other, other_seq_}));
                    break;
            }
        }
    }

    // An input without an op id is answered as if it were op 0.
    void answer_input(const wire::Stream& conn, const wire::InputReq& req) {
        const auto op = req.op_id.value_or(0);
        switch (mode_) {
            // For op 3 the client first sees 1003 and then 3, so one that takes the first
            // "applied" for its own, without comparing ids, is found out.
            case InputMode::Apply:
                (void)wire::write_frame(conn, wire::envelope_of<wire::kind::Applied>(
                                                  wire::AppliedEvent{req.session_id, op + 1000, true}));
                (void)wire::write_frame(conn, wire::envelope_of<wire::kind::Applied>(
                                                  wire::AppliedEvent{req.session_id, op, true}));
                return;
            case InputMode::Exit:
                (void)wire::write_frame(
                    conn, wire::envelope_of<wire::kind::Exit>(wire::ExitEvent{req.session_id, 0}));
                return;
            case InputMode::BrokerError:
                (void)wire::write_frame(
                    conn, wire::envelope_of<wire::kind::Error>(wire::ErrorEvent{"no such session"}));
                return;
            // Sends nothing and keeps the connection open, so the client has to end the wait
            // itself.
            case InputMode::Silent:
                return;
        }
    }

    std::string name_;
    std::vector<wire::SessionInfo> sessions_;
    InputMode mode_;
    // Optional because the listener is created in the constructor's body, after the members are
    // initialised.
    std::optional<wire::Listener> listener_;
    std::thread thread_;
    // Guards open_, apart from mu_, which guards the records and the scripts.
    std::mutex open_mu_;
    std::vector<wire::Stream> open_;
    // Finished workers stay here until the destructor joins them.
    std::vector<std::thread> workers_;
    // Atomic because the accepting thread counts while the test reads.
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<std::string> inputs_;
    std::vector<wire::SpawnReq> spawns_;
    std::vector<std::uint64_t> teardowns_;
    std::vector<std::uint64_t> subscribed_;
    std::map<std::uint64_t, std::vector<StreamStep>> scripts_;
    std::vector<StreamSend> stream_sends_;
    std::vector<std::uint64_t> opened_on_;
    std::vector<std::uint64_t> open_ops_;
    std::vector<std::uint64_t> stream_subscribed_;
    std::vector<std::uint64_t> stream_unsubscribed_;
    std::vector<std::uint64_t> stream_retired_;
    std::vector<bool> opens_bound_;
    std::vector<bool> retires_terminal_;
    std::vector<proto::Json> dials_;
    std::uint64_t other_seq_ = 0;
};

}  // namespace vyn::testing::hubs
