// The service socket served on a scratch socket, reached through its client
// and, where the client cannot say it, through raw frames; and the boot pass.
#include "vyn/hubs/servicehost/service_hub.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vyn/hubs/servicehost/service_client.hpp"
#include "vyn/hubs/servicehost/service_reconcile.hpp"
#include "vyn/testing/hubs/service_fixture.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::hubs::servicehost {
namespace {

using namespace std::chrono_literals;
using testing::hubs::LineLog;

class ServiceHubServed : public ::testing::Test {
  protected:
    ServiceHubServed() {
        home.script("a", "svc.sh", "exec sleep 30\n");
        home.adapter("a", "command = \"{adapter_dir}/svc.sh\"\nstart = \"boot\"");
        home.adapter("b", "command = \"svc\"\nstart = \"bind\"");
        socket = (home.home() / "service.sock").string();
        auto made = wire::transport_listen(socket);
        EXPECT_TRUE(made.has_value());
        listener.emplace(std::move(*made));
        server = std::thread([this] { (void)serve_service_listener(*listener, host); });
    }
    ~ServiceHubServed() override {
        listener->shutdown();
        server.join();
    }
    wire::Stream raw(bool hello = true, wire::Role role = wire::Role::Brain) {
        auto conn = wire::transport_connect(socket);
        EXPECT_TRUE(conn.has_value());
        if (hello) {
            EXPECT_TRUE(wire::send_hello(*conn, role).has_value());
        }
        return std::move(*conn);
    }
    static void send(const wire::Stream& conn, std::string kind, ServiceJson payload) {
        ASSERT_TRUE(
            wire::write_frame(conn, wire::envelope_new(std::move(kind), std::move(payload))).has_value());
    }
    static bool closed_unanswered(const wire::Stream& conn) {
        auto reply = wire::read_frame(conn, std::chrono::steady_clock::now() + 10s);
        return !reply && reply.error().kind != wire::IoError::Kind::TimedOut;
    }
    // A server that refuses at the hello may close before the request is
    // written; a write that fails on the closed connection is that refusal.
    static bool refused(const wire::Stream& conn, std::string kind) {
        if (!wire::write_frame(conn, wire::envelope_new(std::move(kind), ServiceJson::object())).has_value())
            return true;
        return closed_unanswered(conn);
    }

    testing::hubs::ServiceHome home;
    std::shared_ptr<LineLog> log = std::make_shared<LineLog>();
    std::shared_ptr<ServiceHost> host = service_host_new(home.home(), log);
    std::string socket;
    std::optional<wire::Listener> listener;
    std::thread server;
};

TEST_F(ServiceHubServed, AnswersEachRequestInOrderOnOneConnection) {
    auto conn = raw();
    send(conn, "adapter_service_status", ServiceJson::object());
    send(conn, "adapter_service_reconcile", ServiceJson{{"adapter", "a"}});
    send(conn, "adapter_service_status", ServiceJson{{"only", "a"}});
    auto first = wire::read_frame(conn, std::chrono::steady_clock::now() + 10s);
    auto second = wire::read_frame(conn, std::chrono::steady_clock::now() + 10s);
    auto third = wire::read_frame(conn, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(first && second && third);
    using Report = AdapterServiceStatusReport;
    EXPECT_EQ(first->kind, "adapter_service_status_report");
    EXPECT_EQ(service_record_read<Report>(first->payload),
              (Report{{{"a", "boot", false, false, ServiceLatch::None},
                       {"b", "bind", false, false, ServiceLatch::None}}}));
    EXPECT_EQ(second->kind, "adapter_service_reconciled");
    EXPECT_EQ(service_record_read<AdapterServiceReconciled>(second->payload),
              (AdapterServiceReconciled{{{"a", ServiceOutcome::Started}}}));
    EXPECT_EQ(service_record_read<Report>(third->payload),
              (Report{{{"a", "boot", true, false, ServiceLatch::None}}}));
}

TEST_F(ServiceHubServed, TheClientsCallsReadTheirReplies) {
    auto outcomes = service_reconcile_call(socket, "b");
    ASSERT_TRUE(outcomes) << outcomes.error().text();
    EXPECT_EQ(*outcomes, (std::vector<OptionOutcome>{{"b", ServiceOutcome::BindDeferred}}));
    auto none = service_reconcile_call(socket, "nope");
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->empty());
    auto statuses = service_status_call(socket, "b");
    ASSERT_TRUE(statuses) << statuses.error().text();
    EXPECT_EQ(*statuses,
              (std::vector<ServiceStatus>{{"b", "bind", false, false, ServiceLatch::None, {}, {}}}));
}

TEST_F(ServiceHubServed, WhatItDoesNotServeIsClosedUnanswered) {
    {
        auto conn = raw();
        send(conn, "adapter_service_restart\nnow", ServiceJson::object());
        EXPECT_TRUE(closed_unanswered(conn));
        EXPECT_TRUE(
            log->wait_for("SERVICE_CONTROL_UNKNOWN_OP:adapter_service_restart\\nnow — closing the "
                          "connection\n"));
    }
    {
        auto conn = raw(false);
        EXPECT_TRUE(refused(conn, "adapter_service_status"));
    }
    {
        auto conn = raw(true, wire::Role::Broker);
        EXPECT_TRUE(refused(conn, "adapter_service_status"));
    }
    {
        auto conn = raw();
        send(conn, "adapter_service_reconcile", ServiceJson::object());
        EXPECT_TRUE(closed_unanswered(conn));
    }
    // A client that hangs up after its hello costs nothing more.
    { auto conn = raw(); }
    // The client sees a call that ended without a reply.
    auto statuses = service_status_call(socket, std::nullopt);
    ASSERT_TRUE(statuses);
    EXPECT_EQ(log->count("SERVICE_CONTROL_UNKNOWN_OP"), 1u);
    EXPECT_EQ(log->count("\n"), 1u) << log->text();
}

// A server of one connection that records the request and answers as told.
class OneShotServer {
  public:
    explicit OneShotServer(std::string path, std::optional<wire::Envelope> answer) : path_(std::move(path)) {
        listener_.emplace(std::move(*wire::transport_listen(path_)));
        thread_ = std::thread([this, answer = std::move(answer)] {
            auto conn = listener_->accept();
            if (!conn) return;
            if (!wire::recv_hello(*conn, wire::Role::Brain)) return;
            auto request = wire::read_frame(*conn);
            if (request) {
                std::lock_guard lock(mu_);
                payload_ = request->payload.dump();
            }
            if (answer)
                (void)wire::write_frame(*conn, *answer);
            else
                (void)wire::read_frame(*conn);  // never answers: waits for the client to go
        });
    }
    ~OneShotServer() {
        listener_->shutdown();
        thread_.join();
    }
    std::string payload() {
        std::lock_guard lock(mu_);
        return payload_;
    }

  private:
    std::string path_;
    std::optional<wire::Listener> listener_;
    std::thread thread_;
    std::mutex mu_;
    std::string payload_;
};

TEST(ServiceClient, SendsItsRequestAndReadsAnyReplyWordWithinItsBudget) {
    testing::ScratchDir dir;
    {
        OneShotServer server((dir / "s1").string(), wire::envelope_new("whatever", ServiceJson::object()));
        auto got = service_status_call((dir / "s1").string(), std::nullopt);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_TRUE(got->empty());
        EXPECT_EQ(server.payload(), "{}");
    }
    {
        OneShotServer server((dir / "s2").string(),
                             wire::envelope_new("adapter_service_status_report",
                                                ServiceJson::parse(R"({"services":[{"option":"a"}]})")));
        auto got = service_status_call((dir / "s2").string(), "a");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, wire::IoError::Kind::InvalidData);
        EXPECT_EQ(server.payload(), R"({"only":"a"})");
    }
    {
        OneShotServer server((dir / "s3").string(), std::nullopt);
        const auto before = std::chrono::steady_clock::now();
        auto got = service_status_call((dir / "s3").string(), std::nullopt, 300ms);
        ASSERT_FALSE(got);
        EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
        EXPECT_EQ(got.error().kind, wire::IoError::Kind::TimedOut);
        EXPECT_EQ(got.error().text(), "the daemon did not answer within the service-control budget");
    }
    auto absent = service_status_call((dir / "nothing").string(), std::nullopt);
    ASSERT_FALSE(absent);
    EXPECT_NE(absent.error().kind, wire::IoError::Kind::TimedOut);
}

TEST(ServiceBoot, PrintsOneLinePerDeclaredServiceAndStopsThemAtItsStop) {
    testing::hubs::ServiceHome home;
    auto log = std::make_shared<LineLog>();
    {
        // Nothing declared: nothing said.
        auto host = service_host_new(home.home(), log);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto boot = service_boot_thread_spawn(host, stop);
        stop->store(true);
        stop->notify_all();
        boot.join();
        EXPECT_EQ(log->text(), "");
    }
    home.script("a", "svc.sh", "exec sleep 30\n");
    home.adapter("a", "command = \"{adapter_dir}/svc.sh\"\nstart = \"boot\"");
    home.adapter("b", "command = \"svc\"\nstart = \"bind\"");
    auto host = service_host_new(home.home(), log);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto boot = service_boot_thread_spawn(host, stop);
    ASSERT_TRUE(log->wait_for("SERVICE_BOOT:b: BindDeferred\n"));
    EXPECT_NE(log->text().find("SERVICE_BOOT:a: Started\n"), std::string::npos);
    EXPECT_TRUE(service_supervised(*host, "a"));
    stop->store(true);
    stop->notify_all();
    boot.join();
    EXPECT_FALSE(service_supervised(*host, "a"));
    EXPECT_TRUE(supervised_options(*host).empty());
}

}  // namespace
}  // namespace vyn::hubs::servicehost
