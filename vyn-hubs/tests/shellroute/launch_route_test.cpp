// The launch route against scripted daemons on a socket of the test's own:
// every way the exchange can end lands in its class, and the daemon's answer
// refuses a launch that is not its own to make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "vyn/hubs/shellroute/launch_route.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::hubs::launch_route_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using K = LaunchRouteError::Kind;

// One connection served by `script` after the hello and the request are read.
class ScriptedDaemon {
  public:
    // Listening happens here, before the thread starts, so by the time the constructor returns a
    // client can connect to socket() without waiting for the thread to reach accept().
    explicit ScriptedDaemon(std::function<void(const wire::Stream&, const ShellLaunchReq&)> script)
        : socket_((dir_.path / "drive.sock").string()) {
        auto listener = wire::transport_listen(socket_);
        EXPECT_TRUE(listener);
        listener_.emplace(std::move(*listener));
        // The script moves into the thread's closure, while everything else is reached through
        // this, so the object has to stay in place until the destructor has joined the thread.
        thread_ = std::thread([this, script = std::move(script)] {
            auto conn = listener_->accept();
            if (!conn) return;
            {
                // The socket handle is published under mu_ so that the destructor, on the test's
                // thread, can shut down a connection this thread is still reading.
                std::lock_guard lock(mu_);
                conn_ = conn->shared_socket();
            }
            // The hello comes before the request on the wire and has to be read first. A failed
            // hello, another kind of frame or a payload that does not decode ends the thread's
            // work without running the script.
            if (!wire::recv_hello(*conn, wire::Role::Brain)) return;
            auto frame = wire::read_frame(*conn);
            if (!frame || frame->kind != shell_launch_word) return;
            auto req = shell_launch_req_decode(frame->payload);
            if (!req) return;
            // The script runs on this thread, not the test's, so what it captures by reference
            // must outlive the daemon.
            script(*conn, *req);
            // Keep the connection until the asking side hangs up.
            (void)wire::read_frame(*conn);
        });
    }
    // Shutting the listener down ends an accept() no client ever answered, and shutting the
    // connection down ends a pending read_frame. Both come before the join, which would otherwise
    // wait for a thread that is still blocked.
    ~ScriptedDaemon() {
        listener_->shutdown();
        {
            std::lock_guard lock(mu_);
            // conn_ stays null when no client connected.
            if (conn_) conn_->shutdown();
        }
        thread_.join();
    }
    const std::string& socket() const { return socket_; }

  private:
    // Declared before socket_ because members are initialised in this order and socket_ is built
    // from dir_.path.
    test_support::TempDir dir_;
    std::string socket_;
    std::optional<wire::Listener> listener_;
    std::mutex mu_;
    std::shared_ptr<wire::StreamSocket> conn_;
    std::thread thread_;
};

// A void function, as ASSERT_TRUE needs. A failed write returns from here alone, so the calling
// script goes on to its next step.
void send(const wire::Stream& conn, std::string_view word, wire::Json payload) {
    ASSERT_TRUE(wire::write_frame(conn, wire::envelope_new(std::string(word), std::move(payload))));
}

TEST(ShellLaunchRoute, EveryEndingHasItsClass) {
    using Script = std::function<void(const wire::Stream&, const ShellLaunchReq&)>;
    // The [&] scripts below refer to this object from the daemon's thread. It outlives them
    // because each daemon is joined at the end of its loop pass.
    const wire::Json accept = {{"accepted", true}};
    struct Case {
        std::string name;
        Script script;
        // A value means the route must succeed with this pid. The kind and text of such a case are
        // then never looked at and just fill the row.
        std::optional<std::uint32_t> pid;
        K kind = K::NeverAccepted;
        // Compared as a prefix. The hang-up rows stop at the opening parenthesis, so the detail
        // that follows it is not pinned.
        std::string text;
    };
    const std::vector<Case> cases{
        {"refused without reason",
         [](const wire::Stream& c, const ShellLaunchReq&) { send(c, shell_launch_ack_word, {{"accepted", false}}); },
         std::nullopt, K::NeverAccepted, "LAUNCH_REFUSED_UNSTATED: the daemon refused the launch without a reason"},
        {"outcome first",
         [](const wire::Stream& c, const ShellLaunchReq&) { send(c, shell_launch_result_word, {{"pid", 5}}); },
         std::nullopt, K::NeverAccepted,
         "LAUNCH_ROUTE_NO_DAEMON: expected a launch ack, got kind=shell_launch_result"},
        {"pid and error",
         [&](const wire::Stream& c, const ShellLaunchReq&) {
             send(c, shell_launch_ack_word, accept);
             // A pid outweighs an error in the same outcome: the route returns 7 and drops "x".
             send(c, shell_launch_result_word, {{"pid", 7}, {"error", "x"}});
         },
         7u, K::NeverAccepted, ""},
        {"any kind word carries the outcome",
         [&](const wire::Stream& c, const ShellLaunchReq&) {
             send(c, shell_launch_ack_word, accept);
             // The first frame must be an ack by its kind word, as the row "outcome first" shows,
             // but the second is judged by its payload alone.
             send(c, "whatever", {{"pid", 9}});
         },
         9u, K::NeverAccepted, ""},
        {"empty outcome",
         [&](const wire::Stream& c, const ShellLaunchReq&) {
             send(c, shell_launch_ack_word, accept);
             send(c, shell_launch_result_word, wire::Json::object());
         },
         std::nullopt, K::Failed, "the daemon reported neither a pid nor an error"},
        {"acked twice",
         [&](const wire::Stream& c, const ShellLaunchReq&) {
             send(c, shell_launch_ack_word, accept);
             // The second ack is taken as the outcome. Its payload holds neither a pid nor an
             // error, so it ends like the empty object above.
             send(c, shell_launch_ack_word, accept);
         },
         std::nullopt, K::Failed, "the daemon reported neither a pid nor an error"},
        {"failed launch",
         [&](const wire::Stream& c, const ShellLaunchReq&) {
             send(c, shell_launch_ack_word, accept);
             send(c, shell_launch_result_word, {{"error", "spawn: no such file"}});
         },
         std::nullopt, K::Failed, "spawn: no such file"},
        {"hung up after accepting",
         [&](const wire::Stream& c, const ShellLaunchReq&) {
             send(c, shell_launch_ack_word, accept);
             // Once the ack is in, a hang-up can no longer count as NeverAccepted, since the
             // launch may have happened. The same hang-up before the ack does.
             c.shutdown();
         },
         std::nullopt, K::OutcomeUnknown, "the accepting daemon hung up before reporting the outcome ("},
        {"hung up before accepting", [](const wire::Stream& c, const ShellLaunchReq&) { c.shutdown(); },
         std::nullopt, K::NeverAccepted, "LAUNCH_ROUTE_NO_DAEMON: the daemon hung up before accepting ("},
    };
    for (const auto& c : cases) {
        // A daemon serves a single connection, so each case gets a new one. It is joined when the
        // pass ends, also through the continue below.
        ScriptedDaemon daemon(c.script);
        auto routed = shell_launch_route(daemon.socket(), "alice", "tool-0", "/r", std::chrono::seconds(20));
        if (c.pid) {
            ASSERT_TRUE(routed) << c.name << ": " << routed.error().text;
            EXPECT_EQ(*routed, *c.pid) << c.name;
            continue;
        }
        ASSERT_FALSE(routed) << c.name;
        EXPECT_EQ(routed.error().kind, c.kind) << c.name;
        EXPECT_THAT(routed.error().text, StartsWith(c.text)) << c.name;
    }
}

TEST(ShellLaunchRoute, NoDaemonAndSilentDaemon) {
    test_support::TempDir dir;
    // With 20 seconds allowed, ending in under 10 shows that a missing socket is reported at once
    // and the timeout is not waited out.
    const auto start = std::chrono::steady_clock::now();
    auto none = shell_launch_route((dir.path / "none.sock").string(), "alice", "tool-0", "/r", std::chrono::seconds(20));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, K::NeverAccepted);
    EXPECT_THAT(none.error().text, StartsWith("LAUNCH_ROUTE_NO_DAEMON: no daemon answered the drive control socket ("));
    EXPECT_TRUE(launch_not_accepted(none.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // The empty script returns, but the daemon then blocks in its last read and keeps the
    // connection open. The route therefore meets its own 1 second limit and not a hang-up.
    ScriptedDaemon silent([](const wire::Stream&, const ShellLaunchReq&) {});
    auto unanswered = shell_launch_route(silent.socket(), "alice", "tool-0", "/r", std::chrono::seconds(1));
    ASSERT_FALSE(unanswered);
    EXPECT_TRUE(launch_unanswered(unanswered.error()));
    EXPECT_EQ(unanswered.error().text,
              "LAUNCH_ROUTE_UNANSWERED: no launch ack within 1s — a daemon that predates this op reads it and "
              "answers nothing");
}

TEST(ShellLaunchServe, RefusesWhatIsNotItsOwnAndLaunchesTheRest) {
    test_support::TempDir dir;
    const fs::path root = dir.path / "qavery";
    // The "sub" directory has to exist on disk for "sub/.." to be resolved back to the root.
    fs::create_directories(root / "sub");
    ShellLaunchServeEnv env;
    // The shell's name picks the outcome: "ghost" fails to resolve, "stdin-0" declares a receipt,
    // and other names resolve without one.
    env.daemon_root = root;
    env.declares_receipt = [](const fs::path&, std::string_view, std::string_view shell)
        -> std::expected<bool, std::string> {
        if (shell == "ghost") return std::unexpected(std::string("NoShell"));
        return shell == "stdin-0";
    };
    std::vector<std::string> launched;
    // Recording the calls lets the test prove that a refused request never gets as far as
    // launching.
    env.launch = [&](const fs::path&, std::string_view owner, std::string_view shell)
        -> std::expected<std::uint32_t, std::string> {
        launched.push_back(std::string(owner) + "/" + std::string(shell));
        return 42u;
    };

    const auto serve_once = [&](const std::string& qavery, const std::string& shell) {
        ScriptedDaemon daemon([&](const wire::Stream& c, const ShellLaunchReq& req) {
            // Serving succeeds for a refusal too: the refusal is an answer delivered to the
            // caller, not a failure of the exchange.
            EXPECT_TRUE(shell_launch_serve(c, req, env));
        });
        // The result is built before the daemon is destroyed and joined, so the launch recorded on
        // the daemon's thread can be read once serve_once returns.
        return shell_launch_route(daemon.socket(), "alice", shell, qavery, std::chrono::seconds(20));
    };

    // The same directory named another way is this daemon's own.
    auto same = serve_once((root / "sub" / "..").string(), "tool-0");
    ASSERT_TRUE(same) << same.error().text;
    EXPECT_EQ(*same, 42u);
    EXPECT_EQ(launched, (std::vector<std::string>{"alice/tool-0"}));

    struct Refusal {
        std::string qavery;
        std::string shell;
        std::string text;
    };
    // The first row uses tool-0, which launched just above, so the foreign directory alone is what
    // refuses it. The other two use this daemon's own root, so the shell decides.
    const std::vector<Refusal> refusals{
        {(dir.path / "other").string(), "tool-0",
         "LAUNCH_REFUSED_FOREIGN_HOME: this daemon serves qavery " + root.string() +
             " — the caller's instance lives in " + (dir.path / "other").string() +
             ", whose launches are not this daemon's to make"},
        {root.string(), "ghost",
         "LAUNCH_REFUSED_UNRESOLVED: alice/ghost does not resolve to a launchable instance here (NoShell)"},
        {root.string(), "stdin-0", "LAUNCH_REFUSED_RECEIPT: alice/stdin-0 declares a command_receipt"},
    };
    for (const auto& r : refusals) {
        auto refused = serve_once(r.qavery, r.shell);
        ASSERT_FALSE(refused) << r.shell;
        EXPECT_EQ(refused.error().kind, K::NeverAccepted);
        EXPECT_THAT(refused.error().text, StartsWith(r.text));
    }
    // Still the one launch from the accepted request, after three refusals.
    EXPECT_EQ(launched.size(), 1u);
}

TEST(ShellLaunchRecords, ObjectsAndArraysInFieldOrder) {
    // An array is read by position: owner, shell_id, then qavery. One that is too short is refused
    // with the count of elements expected.
    auto req = shell_launch_req_decode(wire::Json::array({"alice", "tool-0", "/r"}));
    ASSERT_TRUE(req);
    EXPECT_EQ(*req, (ShellLaunchReq{"alice", "tool-0", "/r"}));
    EXPECT_THAT(shell_launch_req_decode(wire::Json::array({"alice"})).error(),
                HasSubstr("struct ShellLaunchReq with 3 elements"));
    EXPECT_THAT(shell_launch_ack_decode(wire::Json::array({true})).error(),
                HasSubstr("struct ShellLaunchAck with 2 elements"));
    // An object missing a key is refused with an error that names the key.
    EXPECT_THAT(shell_launch_req_decode({{"owner", "a"}, {"qavery", "/r"}}).error(), HasSubstr("shell_id"));
    // Unknown keys are ignored; absent options are left out when written.
    auto ack = shell_launch_ack_decode({{"accepted", true}, {"extra", 1}});
    ASSERT_TRUE(ack);
    EXPECT_EQ(shell_launch_ack_encode(*ack).dump(), R"({"accepted":true})");
    EXPECT_EQ(shell_launch_req_encode({"a", "b", "c"}).dump(), R"({"owner":"a","shell_id":"b","qavery":"c"})");
    // A pid must fit an unsigned 32-bit integer. -1 lies below that range and 4294967296, which is
    // 2^32, is one above its largest value, 4294967295.
    EXPECT_FALSE(shell_launch_result_decode({{"pid", -1}}));
    EXPECT_FALSE(shell_launch_result_decode({{"pid", 4294967296ull}}));
}

}  // namespace
}  // namespace vyn::hubs::launch_route_test
