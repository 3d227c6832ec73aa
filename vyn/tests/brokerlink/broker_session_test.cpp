// The command line's look-up of one endpoint's session in the broker's list,
// against a scripted broker: a listed session whose process runs is live, one
// whose process is gone is defunct, an unlisted one is no session, and a list
// the broker never sends within the read deadline is unknown, not "no
// session".
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyn/cli/brokerlink/broker_session.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/protocol.hpp"
#include "vyn/wire/record_codec.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::cli::broker_session_test {
namespace {

using namespace std::chrono_literals;

// Serves one connection: reads the "sessions" request and answers it with
// `sessions`, or with nothing when `sessions` is none, holding the connection
// open until the client has gone.
class ListingBroker {
  public:
    ListingBroker(std::string name, std::optional<std::vector<wire::SessionInfo>> sessions)
        : name_(std::move(name)) {
        auto listener = wire::transport_listen(name_);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
        thread_ = std::thread([this, sessions = std::move(sessions)] {
            auto conn = listener_->accept();
            if (!conn || !wire::recv_hello(*conn, wire::Role::Brain)) return;
            if (!wire::read_frame(*conn)) return;
            if (sessions) {
                wire::SessionsReply reply;
                reply.sessions = *sessions;
                (void)wire::write_frame(*conn, wire::envelope_of<wire::kind::SessionsReply>(reply));
            }
            // Stalled or answered, the connection stays until the client closes it.
            while (wire::read_frame(*conn)) {
            }
        });
    }
    ~ListingBroker() {
        listener_->shutdown();
        thread_.join();
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::optional<wire::Listener> listener_;
    std::thread thread_;
};

wire::SessionInfo session_of(std::string endpoint, std::optional<std::uint32_t> pid) {
    wire::SessionInfo info;
    info.session_id = 7;
    info.endpoint = std::move(endpoint);
    info.pid = pid;
    return info;
}

// A pid that names no process: a child that has been reaped.
std::uint32_t gone_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

TEST(BrokerSession, EachAnswerOfTheListAndAStalledOneGiveTheirLiveness) {
    test_support::TempDir dir;
    const auto own = static_cast<std::uint32_t>(::getpid());
    struct Case {
        std::string name;
        std::optional<std::vector<wire::SessionInfo>> sessions;
        SessionLiveness liveness;
        std::optional<bool> live;
    };
    const std::vector<Case> cases{
        {"live", std::vector{session_of("other", gone_pid()), session_of("ep", own)}, SessionLiveness::Live,
         true},
        {"no-pid", std::vector{session_of("ep", std::nullopt)}, SessionLiveness::Live, true},
        {"defunct", std::vector{session_of("ep", gone_pid())}, SessionLiveness::Defunct, false},
        {"unlisted", std::vector{session_of("other", own)}, SessionLiveness::NoSession, false},
        {"stalled", std::nullopt, SessionLiveness::Unknown, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const bool as_bool : {false, true}) {
            ListingBroker broker((dir.path / fmt::format("{}-{}.sock", c.name, as_bool)).string(),
                                 c.sessions);
            // A short read deadline stands for the ten seconds a loaded broker can outlast.
            auto client = wire::broker_connect_with_reader(broker.name(), wire::now_unix_ms(), 300ms, true);
            ASSERT_TRUE(client) << c.name << ": " << client.error().text();
            if (as_bool)
                EXPECT_EQ(broker_session_is_live(*client, "ep"), c.live) << c.name;
            else
                EXPECT_EQ(broker_session_liveness(*client, "ep"), c.liveness) << c.name;
        }
    }
}

}  // namespace
}  // namespace vyn::cli::broker_session_test
