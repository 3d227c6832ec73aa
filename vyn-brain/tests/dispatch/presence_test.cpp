// The presence answer with a broker that hosts the endpoint and a live local
// listener for it: the hosted view wins, so an endpoint hosted without its
// idle marker is "busy" however reachable its listener; with the marker it is
// "listening". Unhosted, the listener alone decides.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "vyn/brain/dispatch/feeds.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/sys/tcp_loopback.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/record_codec.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::brain::dispatch {
namespace {

using namespace std::chrono_literals;
namespace nw = vyn::net::wire;

constexpr std::string_view fake_broker = "vyn-daemon-broker-00000000000000e7.sock";

// Answers each connection's "sessions" with one session of `hosted` (none
// when empty), then lets the connection go.
class SessionsBroker {
  public:
    explicit SessionsBroker(std::string hosted) : hosted_(std::move(hosted)) {
        auto listener = wire::transport_listen(fake_broker);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
        thread_ = std::thread([this] {
            for (;;) {
                auto conn = listener_->accept();
                if (!conn || stopping_) return;
                (void)wire::read_frame(*conn, std::chrono::steady_clock::now() + 5s);  // hello
                auto asked = wire::read_frame(*conn, std::chrono::steady_clock::now() + 5s);
                if (!asked || asked->kind != "sessions") continue;
                wire::SessionsReply reply;
                if (!hosted_.empty()) reply.sessions.push_back(wire::SessionInfo{1, hosted_, 0, {}, {}, "x", 0});
                (void)wire::write_frame(*conn, wire::envelope_new("sessions-reply", wire::encode_record(reply)));
            }
        });
    }
    ~SessionsBroker() {
        stopping_ = true;
        listener_->shutdown();
        thread_.join();
        listener_->remove_name();
    }

  private:
    std::string hosted_;
    std::optional<wire::Listener> listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST(DispatchPresence, TheHostedViewDecidesBeforeTheListener) {
    test_support::TempDir dir;
    test_support::ScopedEnv home("VYN_HOME", dir.path.c_str());
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path.c_str());
    const auto root = store::endpoint_root_dir_in(dir.path);
    auto bob_dir = store::endpoint_dir_in(root, "bob");
    ASSERT_TRUE(bob_dir);
    std::filesystem::create_directories(*bob_dir);
    // A listener as `vyn ready` registers it: a loopback port in the agents table.
    auto listener = sys::tcp_listen_loopback();
    ASSERT_TRUE(listener);
    auto bound = sys::tcp_local_addr(listener->get());
    ASSERT_TRUE(bound);
    ASSERT_TRUE(store::registry_insert("bob", bound->text(), static_cast<std::uint32_t>(::getpid()), root));
    const std::string peer(64, 'f');
    const auto probe = nw::presence_record_new("p-000000000009", "", "bob");
    auto word = [&] {
        auto reply = presence_answer(probe, peer, root, fake_broker);
        return reply ? reply->presence : std::string("(no reply)");
    };
    {
        SessionsBroker broker("bob");
        EXPECT_EQ(word(), "busy");
        std::ofstream(*bob_dir / ".idle");
        EXPECT_EQ(word(), "listening");
    }
    std::filesystem::remove(*bob_dir / ".idle");
    {
        SessionsBroker broker("alice");
        EXPECT_EQ(word(), "listening");  // not hosted: the reachable listener answers
    }
    // No broker at all counts as not hosted.
    EXPECT_EQ(word(), "listening");
    EXPECT_EQ(presence_answer(nw::presence_record_new("p-1", "", "../bob"), peer, root, fake_broker)->presence,
              "offline");
}

}  // namespace
}  // namespace vyn::brain::dispatch
