// A scripted stand-in for the session broker's socket, for the shell host's
// and the shell channel's tests: it serves one connection at a time on its own
// thread, answers "sessions" with the sessions it was given, records every
// spawn, subscribe, input and teardown, answers each stamped input as its
// mode says, and each spawn as `spawn_answer` says.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyn/proto/base64.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/protocol.hpp"
#include "vyn/wire/record_codec.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/spawn_records.hpp"
#include "vyn/wire/subscribe_records.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::testing::hubs {

class FakeBroker {
  public:
    enum class InputMode {
        Apply,        // "applied" for another op id first, then for this one
        Exit,         // the session's "exit"
        BrokerError,  // an "error"
        Silent,       // nothing
    };

    FakeBroker(std::string name, std::vector<wire::SessionInfo> sessions, InputMode mode = InputMode::Apply)
        : name_(std::move(name)), sessions_(std::move(sessions)), mode_(mode) {
        auto listener = wire::transport_listen(name_);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeBroker() {
        listener_->shutdown();
        thread_.join();
    }

    const std::string& name() const { return name_; }
    int connections() const { return connections_.load(); }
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
    // The pid the next spawn reports.
    std::optional<std::uint32_t> spawn_pid = 4242;
    enum class SpawnAnswer {
        Spawned,   // "spawned" (and for "spawn-fresh" too)
        Conflict,  // "spawn-conflict" for "spawn-fresh", with session 9; "spawned" for "spawn"
        Error,     // an "error"
        Silent,    // nothing
    };
    std::atomic<SpawnAnswer> spawn_answer{SpawnAnswer::Spawned};
    // How many "spawn" and "spawn-fresh" requests came in.
    int spawn_requests() {
        std::lock_guard lock(mu_);
        return static_cast<int>(spawns_.size());
    }

  private:
    void serve() {
        for (;;) {
            auto conn = listener_->accept();
            if (!conn) return;
            ++connections_;
            if (!wire::recv_hello(*conn, wire::Role::Brain)) continue;
            serve_one(*conn);
        }
    }

    void serve_one(const wire::Stream& conn) {
        for (;;) {
            auto env = wire::read_frame(conn);
            if (!env) return;
            const auto& kind = env->kind;
            if (kind == "sessions") {
                wire::SessionsReply reply;
                reply.sessions = sessions_;
                (void)wire::write_frame(conn, wire::envelope_of<wire::kind::SessionsReply>(reply));
            } else if (kind == "subscribe") {
                auto req = wire::decode_record<wire::SubscribeReq>(env->payload);
                std::lock_guard lock(mu_);
                if (req) subscribed_.push_back(req->session_id);
            } else if (kind == "spawn" || kind == "spawn-fresh") {
                auto req = wire::decode_record<wire::SpawnReq>(env->payload);
                {
                    std::lock_guard lock(mu_);
                    if (req) spawns_.push_back(*req);
                }
                answer_spawn(conn, kind == "spawn-fresh", req ? req->endpoint : std::string());
            } else if (kind == "session-teardown") {
                auto req = wire::decode_record<wire::TeardownReq>(env->payload);
                std::lock_guard lock(mu_);
                if (req) teardowns_.push_back(req->session_id.value_or(0));
            } else if (kind == "input") {
                auto req = wire::decode_record<wire::InputReq>(env->payload);
                if (!req) return;
                {
                    std::lock_guard lock(mu_);
                    inputs_.push_back(proto::b64_decode(req->data_b64).value_or("<bad base64>"));
                }
                answer_input(conn, *req);
            }
        }
    }

    void answer_spawn(const wire::Stream& conn, bool fresh, const std::string& endpoint) {
        switch (spawn_answer.load()) {
            case SpawnAnswer::Conflict:
                if (fresh) {
                    (void)wire::write_frame(conn, wire::envelope_of<wire::kind::SpawnConflict>(
                                                      wire::SpawnConflict{endpoint, 9}));
                    return;
                }
                [[fallthrough]];
            case SpawnAnswer::Spawned:
                (void)wire::write_frame(conn,
                                        wire::envelope_of<wire::kind::Spawned>(wire::Spawned{7, spawn_pid}));
                return;
            case SpawnAnswer::Error:
                (void)wire::write_frame(
                    conn, wire::envelope_of<wire::kind::Error>(wire::ErrorEvent{"no such program"}));
                return;
            case SpawnAnswer::Silent:
                return;
        }
    }

    void answer_input(const wire::Stream& conn, const wire::InputReq& req) {
        const auto op = req.op_id.value_or(0);
        switch (mode_) {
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
            case InputMode::Silent:
                return;
        }
    }

    std::string name_;
    std::vector<wire::SessionInfo> sessions_;
    InputMode mode_;
    std::optional<wire::Listener> listener_;
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<std::string> inputs_;
    std::vector<wire::SpawnReq> spawns_;
    std::vector<std::uint64_t> teardowns_;
    std::vector<std::uint64_t> subscribed_;
};

}  // namespace vyn::testing::hubs
