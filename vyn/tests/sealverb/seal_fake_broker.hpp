// A scripted broker socket for the seal verbs: it serves connections one at a
// time on its own thread, records each "seal-ceremony" and "seal-enroll"
// request, sends an unrelated event first (the client must skip it) and then
// answers as scripted: a "seal-ceremony-reply", a broker "error", or nothing
// but closing the connection.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyn/proto/base64.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/protocol.hpp"
#include "vyn/wire/record_codec.hpp"
#include "vyn/wire/seal_records.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::test_support::seal_fake {

// The constructor binds the socket and starts one thread; each accepted connection then goes
// through the hello check, one frame read, the recording of that frame and the answer set at
// construction. The recorded requests are shared between that thread and the test, so both sides
// reach them under one mutex and the test gets copies. A request is stored before anything is
// written back, so a client that has its reply can rely on its request being visible. Destruction
// ends the accept loop, then joins the thread.
class SealFakeBroker {
  public:
    struct Answer {
        enum class Kind { Reply, BrokerError, Hangup } kind = Kind::Reply;
        wire::SealCeremonyReply reply;
        std::string error;
        static Answer admitted(std::string token) {
            return {Kind::Reply, {"admitted", "", std::move(token)}, {}};
        }
        static Answer of(std::string outcome, std::string detail,
                         std::optional<std::string> token = std::nullopt) {
            return {Kind::Reply, {std::move(outcome), std::move(detail), std::move(token)}, {}};
        }
        static Answer broker_error(std::string text) { return {Kind::BrokerError, {}, std::move(text)}; }
        static Answer hangup() { return {Kind::Hangup, {}, {}}; }
    };

    explicit SealFakeBroker(std::string name, Answer answer)
        : name_(std::move(name)), answer_(std::move(answer)) {
        // Binding happens here and not on the thread, so a client may connect as soon as the
        // constructor returns. If it fails, the throw comes before a thread exists, and nothing is
        // left to join.
        auto listener = wire::transport_listen(name_);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
        // Started last, when every member that serve() touches is already initialised, including
        // those declared after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    ~SealFakeBroker() {
        // The order matters: serve() returns only when accept() fails, so a join without the
        // shutdown before it would wait forever.
        listener_->shutdown();
        thread_.join();
    }

    const std::string& name() const { return name_; }
    int connections() const { return connections_.load(); }
    std::vector<wire::SealCeremonyReq> ceremonies() {
        std::lock_guard lock(mu_);
        return ceremonies_;
    }
    std::vector<wire::SealEnrollReq> enrolls() {
        std::lock_guard lock(mu_);
        return enrolls_;
    }
    // The decoded content of the first ceremony request.
    std::string first_content() {
        auto got = ceremonies();
        // The two bracketed markers make a failed comparison show whether no request came or its
        // content did not decode.
        if (got.empty()) return "<none>";
        return proto::b64_decode(got.front().content_b64).value_or("<bad base64>");
    }

  private:
    void serve() {
        for (;;) {
            auto conn = listener_->accept();
            if (!conn) return;
            // Counted before the hello is checked, so even a client that connects and says nothing
            // shows up; a count of 0 means no connection was accepted.
            ++connections_;
            // A bad hello drops this connection only, and the loop goes on to the next.
            if (!wire::recv_hello(*conn, wire::Role::Brain)) continue;
            serve_one(*conn);
        }
    }

    void serve_one(const wire::Stream& conn) {
        auto env = wire::read_frame(conn);
        if (!env) return;
        {
            // The lock covers the recording alone and is released before the writes below, so a
            // test reading the lists never waits on socket traffic.
            std::lock_guard lock(mu_);
            if (env->kind == "seal-ceremony") {
                // A payload that does not decode is left out of the list, yet the client is still
                // answered.
                if (auto req = wire::decode_record<wire::SealCeremonyReq>(env->payload))
                    ceremonies_.push_back(*req);
            } else if (env->kind == "seal-enroll") {
                if (auto req = wire::decode_record<wire::SealEnrollReq>(env->payload))
                    enrolls_.push_back(*req);
            }
        }
        // Another event on the way, as a busy broker sends them.
        (void)wire::write_frame(conn, wire::envelope_of<wire::kind::Exit>(wire::ExitEvent{3, 0}));
        // The same answer goes to every connection, whatever kind of request came in.
        switch (answer_.kind) {
            case Answer::Kind::Reply:
                (void)wire::write_frame(conn,
                                        wire::envelope_of<wire::kind::SealCeremonyReply>(answer_.reply));
                break;
            case Answer::Kind::BrokerError:
                (void)wire::write_frame(
                    conn, wire::envelope_of<wire::kind::Error>(wire::ErrorEvent{answer_.error}));
                break;
            case Answer::Kind::Hangup:
                // The unrelated event has already gone out by now; the client then sees the stream
                // end without a reply.
                break;
        }
    }

    std::string name_;
    Answer answer_;
    std::optional<wire::Listener> listener_;
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<wire::SealCeremonyReq> ceremonies_;
    std::vector<wire::SealEnrollReq> enrolls_;
};

}  // namespace vyn::test_support::seal_fake
