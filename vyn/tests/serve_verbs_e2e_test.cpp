// `vyn serve`, the node URL context, the firewall admission procedure, send
// attachments and `vyn fetch`, against a scripted serve host on the home's seed
// socket and an HTTP server on 127.0.0.1 standing in for the docs server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "serve_support.hpp"
#include "vyn/cli/attach/attach.hpp"
#include "vyn/cli/fetchverb/fetch.hpp"
#include "vyn/cli/model/node_url.hpp"
#include "vyn/cli/serveverb/firewall.hpp"
#include "vyn/cli/serveverb/serve.hpp"
#include "vyn/sys/file_lock.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::serve_verbs_e2e_test {

namespace so = daemon::serve_outcome;
using serve_test::ScopedCwd;
using serve_test::ScriptedServeHost;
using serve_test::TinyHttpServer;
using test::BinaryHome;
using test::run_vyn;
using test_support::ScopedEnv;

store::ServedEntry entry_named(std::string name, std::string path) {
    store::ServedEntry e;
    e.id = "3b241101-e2bb-4255-8caf-4136c566a962";
    e.path = std::move(path);
    e.served_name = std::move(name);
    e.registered_at_ms = 1000;
    return e;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string label_lower() {
    std::string label = sys::computer_name().value_or("");
    for (char& c : label)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return label;
}

// ---- vyn serve ----

TEST(ServeVerb, ListAddRmAgainstTheServeHost) {
    BinaryHome home;
    ScriptedServeHost host([](const daemon::ServeRequest& r) -> daemon::ServeResult {
        if (std::holds_alternative<daemon::serve_op::DocsStatus>(r)) return so::DocsStatus{5474, std::nullopt};
        if (std::holds_alternative<daemon::serve_op::List>(r)) return so::Listed{};
        if (auto* add = std::get_if<daemon::serve_op::Add>(&r))
            return so::Entry{entry_named("b.txt", add->path)};
        const auto& rm = std::get<daemon::serve_op::Remove>(r);
        if (rm.name_or_id == "b.txt") return so::Removed{entry_named("b.txt", "/w/b.txt")};
        return so::Refused{"SERVE_NOT_FOUND: " + rm.name_or_id};
    });

    auto list = run_vyn({"serve", "list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, "No served resources registered.\n");
    auto json = run_vyn({"--json", "serve", "list"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, "[]\n");

    // Outside any endpoint: the lexical absolute path, no origin.
    const auto cwd = std::filesystem::current_path();
    auto add = run_vyn({"serve", "add", "a/../b.txt"});
    EXPECT_EQ(add.exit_code, 0) << add.err;
    const std::string expected_path = (cwd / "b.txt").string();
    EXPECT_EQ(add.out,
              fmt::format("{} -> http://localhost:5474/{}/f/b.txt [3b241101-e2bb-4255-8caf-4136c566a962]\n",
                          expected_path, label_lower()));
    auto acting = host.acting_requests();
    ASSERT_EQ(acting.size(), 3u);
    EXPECT_EQ(daemon::serve_request_json(acting[2]).dump(),
              fmt::format(R"({{"op":"add","path":"{}","as_name":null,"origin":null}})", expected_path));

    auto removed = run_vyn({"serve", "rm", "b.txt"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "REMOVED: b.txt [3b241101-e2bb-4255-8caf-4136c566a962] (source retained)\n");
    auto refused = run_vyn({"serve", "rm", "nope"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "SERVE_NOT_FOUND: nope\n");
}

TEST(ServeVerb, LanReportsAndObservesTheFirewall) {
    BinaryHome home;
    ScriptedServeHost host([](const daemon::ServeRequest& r) -> daemon::ServeResult {
        if (std::holds_alternative<daemon::serve_op::LanStop>(r))
            return so::LanStopped{"LAN_BOOTSTRAP_NOT_UP"};
        if (std::holds_alternative<daemon::serve_op::LanBootstrap>(r))
            return so::LanRefused{"LAN_NO_SIGNED_SET"};
        return so::LanUp{"http://192.0.2.1:5470/install",
                         {{"x86_64-unknown-linux-gnu", std::string(64, 'a')}},
                         5470,
                         true,
                         std::string(VYN_BINARY)};
    });
    auto status = run_vyn({"serve", "lan"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out,
              "LAN_BOOTSTRAP_ALREADY_UP\nLAN_BOOTSTRAP_UP: http://192.0.2.1:5470/install (port 5470)\n"
              "sha256 x86_64-unknown-linux-gnu " +
                  std::string(64, 'a') +
                  "\nLAN-EXPOSED: anyone who can reach this socket may pull the binary until `vyn serve "
                  "lan --stop`.\n");
    // This platform manages no firewall: the observation says so, and only observes.
    EXPECT_EQ(
        status.err,
        "LAN_FIREWALL_UNVERIFIED: bootstrap firewall: not managed on this platform; this does not prove the "
        "listener unreachable. Rerun `vyn serve lan --bootstrap` to retry admission.\n");

    auto stop = run_vyn({"serve", "lan", "--stop", "--port", "9"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out,
              "LAN_BOOTSTRAP_NOT_UP\nLAN_FIREWALL_CLEAN: no bootstrap-owned firewall resource remains\n");

    auto refused = run_vyn({"serve", "lan", "--bootstrap", "--port", "9"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "LAN_NO_SIGNED_SET\n");
    auto acting = host.acting_requests();
    ASSERT_EQ(acting.size(), 3u);
    EXPECT_EQ(std::get<daemon::serve_op::LanBootstrap>(acting[2]).port, std::uint16_t{9});

    auto both = run_vyn({"serve", "lan", "--bootstrap", "--stop"});
    EXPECT_EQ(both.exit_code, 2);
}

// ---- the firewall procedure, with a fake backend ----

struct FakeFirewall {
    test_support::TempDir dir;
    std::vector<std::string> out, err, calls;
    bool elevated = true;
    std::optional<std::string> disabled;
    std::string seed;

    cli::LanFirewallEnv env() {
        cli::LanFirewallEnv e;
        e.ops.mutation_disabled = [this] { return disabled; };
        e.ops.admission_observed = [this](const std::filesystem::path&,
                                          std::uint16_t) -> std::expected<bool, std::string> {
            calls.push_back("observed");
            return false;
        };
        e.ops.reconcile_admission = [this](const std::filesystem::path& b,
                                           std::uint16_t p) -> std::expected<void, std::string> {
            calls.push_back(fmt::format("reconcile {} {}", b.string(), p));
            return {};
        };
        e.ops.remove_admission = [this]() -> std::expected<void, std::string> {
            calls.push_back("remove");
            return {};
        };
        e.ops.is_clean = []() -> std::expected<bool, std::string> { return false; };
        e.ops.cleanup_command = [] { return std::string("fw-clean"); };
        e.is_elevated = [this] { return elevated; };
        e.seed_socket_name = [this]() -> std::expected<std::string, std::string> { return seed; };
        e.own_executable = [] { return std::optional<std::filesystem::path>("/opt/vyn/bin/vyn"); };
        e.run_self_elevated =
            [this](const std::vector<std::string>& args) -> std::expected<void, std::string> {
            calls.push_back("elevate " + args.back());
            return {};
        };
        e.host_lock_path = dir.path / "fw.lock";
        e.observe_timeout = std::chrono::seconds(10);
        e.out = [this](std::string_view l) { out.emplace_back(l); };
        e.err = [this](std::string_view l) { err.emplace_back(l); };
        return e;
    }
};

TEST(LanFirewall, FreshStateProcedure) {
    BinaryHome home;
    std::vector<std::uint16_t> ports;  // the ports the listener reports, one per observation
    std::mutex mu;
    ScriptedServeHost host([&](const daemon::ServeRequest&) -> daemon::ServeResult {
        std::lock_guard lock(mu);
        const std::uint16_t port = ports.empty() ? 0 : ports.front();
        if (!ports.empty()) ports.erase(ports.begin());
        if (port == 0) return so::LanStopped{"LAN_BOOTSTRAP_NOT_UP"};
        return so::LanUp{"u", {}, port, true, std::string("/opt/vyn/bin/vyn")};
    });
    const std::string cleanup_tail =
        "; bootstrap-owned TCP admission may remain. Cleanup (elevated): fw-clean";

    {  // The listener moves to another port between the two observations.
        FakeFirewall fw;
        fw.seed = host.name();
        ports = {5470, 5471};
        EXPECT_EQ(cli::lan_firewall_broker(fw.env(), host.name()), 1);
        EXPECT_THAT(fw.calls, ::testing::ElementsAre("reconcile /opt/vyn/bin/vyn 5470"));
        EXPECT_THAT(fw.err,
                    ::testing::ElementsAre("LAN_FIREWALL_CLEANUP_UNVERIFIED: listener changed while admission "
                                         "was being reconciled" +
                                         cleanup_tail));
    }
    {  // The same listener twice.
        FakeFirewall fw;
        fw.seed = host.name();
        ports = {5470, 5470};
        EXPECT_EQ(cli::lan_firewall_broker(fw.env(), host.name()), 0);
        EXPECT_THAT(fw.out, ::testing::ElementsAre(
                                "LAN_FIREWALL_RECONCILED: observed bootstrap-owned TCP admission for "
                                "/opt/vyn/bin/vyn port 5470; end-to-end reachability has not been "
                                "tested"));
    }
    {  // The listener comes up while the rules are removed.
        FakeFirewall fw;
        fw.seed = host.name();
        ports = {0, 5470};
        EXPECT_EQ(cli::lan_firewall_broker(fw.env(), host.name()), 1);
        EXPECT_THAT(fw.calls, ::testing::ElementsAre("remove"));
        ASSERT_EQ(fw.err.size(), 1u);
        EXPECT_TRUE(fw.err[0].starts_with(
            "LAN_FIREWALL_UNVERIFIED: listener changed while admission was being removed; "));
    }
    const auto asked = host.requests().size();
    {  // Refusals that contact nothing: unelevated, another socket, a busy lock.
        FakeFirewall fw;
        fw.seed = host.name();
        fw.elevated = false;
        EXPECT_EQ(cli::lan_firewall_broker(fw.env(), host.name()), 1);
        EXPECT_THAT(fw.err, ::testing::ElementsAre(::testing::StartsWith(
                                "LAN_FIREWALL_UNVERIFIED: the firewall helper requires elevation; ")));
        FakeFirewall other;
        other.seed = host.name();
        EXPECT_EQ(cli::lan_firewall_broker(other.env(), "vyn-daemon-seed-ffffffffffffffff.sock"), 1);
        EXPECT_THAT(other.err,
                    ::testing::ElementsAre(::testing::StartsWith(
                        "LAN_FIREWALL_UNVERIFIED: broker vyn-daemon-seed-ffffffffffffffff.sock is not "
                        "this home's seed socket; ")));
        FakeFirewall busy;
        busy.seed = host.name();
        auto held = sys::FileLock::try_acquire(busy.dir.path / "fw.lock");
        ASSERT_TRUE(held);
        EXPECT_EQ(cli::lan_firewall_broker(busy.env(), host.name()), 1);
        EXPECT_THAT(busy.err,
                    ::testing::ElementsAre("LAN_FIREWALL_CLEANUP_UNVERIFIED: cannot serialize firewall "
                                         "repair: another firewall helper is active or the host lock is "
                                         "unavailable" +
                                         cleanup_tail));
    }
    EXPECT_EQ(host.requests().size(), asked);
    {  // A binder other than this executable is never admitted.
        FakeFirewall fw;
        fw.seed = host.name();
        ports = {5470};
        auto env = fw.env();
        env.own_executable = [] { return std::optional<std::filesystem::path>("/usr/bin/other"); };
        EXPECT_EQ(cli::lan_firewall_broker(env, host.name()), 1);
        EXPECT_TRUE(fw.calls.empty());
    }
}

TEST(LanFirewall, AfterUpAndAfterStop) {
    {  // Unelevated with the switch set: no elevated run, the switch's reason, then UNVERIFIED.
        FakeFirewall fw;
        fw.elevated = false;
        fw.disabled = std::string(cli::firewall_switch_reason);
        cli::lan_firewall_after_up(fw.env(), std::filesystem::path("/opt/vyn/bin/vyn"), 5470, true);
        EXPECT_THAT(fw.calls, ::testing::ElementsAre("observed"));
        EXPECT_THAT(
            fw.err,
            ::testing::ElementsAre(
                "LAN_FIREWALL_MUTATION_DISABLED: VYN_INSTALL_NO_FIREWALL disables host firewall mutation",
                ::testing::StartsWith(
                    "LAN_FIREWALL_UNVERIFIED: owned admission is absent or does not match the "
                    "listener; ")));
    }
    {  // Unelevated without the switch: the elevated helper is launched for this home's socket.
        FakeFirewall fw;
        fw.elevated = false;
        fw.seed = "seed.sock";
        cli::lan_firewall_after_up(fw.env(), std::filesystem::path("/opt/vyn/bin/vyn"), 5470, true);
        EXPECT_THAT(fw.calls, ::testing::ElementsAre("observed", "elevate seed.sock"));
        ASSERT_EQ(fw.err.size(), 2u);
        EXPECT_TRUE(fw.err[0].starts_with("LAN_FIREWALL_REPAIR_REQUESTED: "));
    }
    {  // No binder: no repair even when asked.
        FakeFirewall fw;
        cli::lan_firewall_after_up(fw.env(), std::nullopt, 5470, true);
        EXPECT_TRUE(fw.calls.empty());
        EXPECT_THAT(fw.err,
                    ::testing::ElementsAre(::testing::StartsWith(
                        "LAN_FIREWALL_UNVERIFIED: broker did not report its actual binder executable; ")));
    }
    {  // The platform's own backend: clean after a stop, nothing launched.
        FakeFirewall fw;
        auto env = fw.env();
        env.ops = cli::platform_firewall_ops();
        cli::lan_firewall_after_stop(env);
        EXPECT_THAT(fw.out,
                    ::testing::ElementsAre("LAN_FIREWALL_CLEAN: no bootstrap-owned firewall resource remains"));
        EXPECT_TRUE(fw.calls.empty());
    }
}

// ---- node URL context ----

TEST(NodeUrlContext, PortFromDaemonElseEnvironmentThenConfig) {
    BinaryHome home;
    struct Case {
        const char* env;
        std::optional<std::uint16_t> configured;
        std::uint16_t port;
    };
    const Case cases[] = {
        {" 8123 ", std::nullopt, 8123},
        {"0", std::nullopt, 5474},
        {"70000", std::nullopt, 5474},
        {"abc", std::nullopt, 5474},
        {"abc", 6001, 6001},
        {nullptr, 6002, 6002},
        {"0", 6003, 6003},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VYN_DOCS_PORT", c.env);
        std::filesystem::remove(home.home() / "daemon.json");
        if (c.configured)
            std::ofstream(home.home() / "daemon.json") << fmt::format(R"({{"docs_port":{}}})", *c.configured);
        // No daemon listens: the port one would bind.
        auto ctx = cli::resolve_docs_port();
        ASSERT_TRUE(ctx) << ctx.error();
        EXPECT_EQ(ctx->port, c.port) << (c.env ? c.env : "unset");
        EXPECT_EQ(ctx->label, sys::computer_name().value());
    }
    {  // A daemon's answer wins over both.
        ScopedEnv env("VYN_DOCS_PORT", "8123");
        std::optional<std::uint16_t> reported = 7007;
        ScriptedServeHost host(
            [&](const daemon::ServeRequest&) -> daemon::ServeResult { return so::DocsStatus{reported, std::nullopt}; });
        EXPECT_EQ(cli::resolve_docs_port().value().port, 7007);
        reported.reset();
        EXPECT_EQ(
            cli::resolve_docs_port().error(),
            "DOCS_PORT_DISCOVERY_FAILED: DOCS_LISTENER_UNAVAILABLE: the running daemon has no bound docs "
            "listener");
    }
}

// ---- attachments ----

TEST(SendAttachments, CheckedBeforeAnyIsServedAndServedInOrder) {
    BinaryHome home;
    const auto a = home.file("a.txt");
    const auto b = home.file("b.txt");
    std::ofstream(a) << "abc";
    std::ofstream(b) << "defg";
    ScriptedServeHost host([](const daemon::ServeRequest& r) -> daemon::ServeResult {
        if (std::holds_alternative<daemon::serve_op::DocsStatus>(r)) return so::DocsStatus{5474, std::nullopt};
        const auto& attach = std::get<daemon::serve_op::Attach>(r);
        if (attach.path.ends_with("b.txt")) return so::Refused{"ATTACH_TOO_LARGE"};
        return so::Attached{entry_named("a.txt", attach.path), 3};
    });

    // A missing second path: refused before anything is served.
    const auto missing = home.file("missing.txt");
    EXPECT_EQ(cli::validate_attachment_paths({a, missing}).error(),
              "ATTACHMENT_REFUSED:" + missing.string() + ": No such file or directory (nothing was sent)");
    EXPECT_EQ(cli::validate_attachment_paths({home.file("")}).error(),
              "ATTACHMENT_REFUSED:" + home.file("").string() +
                  ": an attachment must be a regular file (nothing was sent)");
    const std::string body = "hello";
    auto send = test::run_vyn_input(
        {"send", "bob", "--attachment", a.string(), "--attachment", missing.string()}, &body);
    EXPECT_EQ(send.exit_code, 1);
    EXPECT_THAT(send.err, ::testing::HasSubstr("ATTACHMENT_REFUSED:" + missing.string() +
                                             ": No such file or directory (nothing was sent)"));
    EXPECT_TRUE(host.acting_requests().empty());

    // The host refuses the second: the first stays served, the send gets the refusal.
    auto served = cli::serve_attachments({a, b}, 60'000, std::string("me"), std::nullopt);
    EXPECT_EQ(served.error(), "ATTACHMENT_REFUSED:" + b.string() + ": ATTACH_TOO_LARGE");
    auto acting = host.acting_requests();
    ASSERT_EQ(acting.size(), 2u);
    EXPECT_EQ(
        daemon::serve_request_json(acting[0]).dump(),
        fmt::format(
            R"({{"op":"attach","path":"{}","as_name":null,"origin":"me","ttl_ms":60000,"audience":null}})",
            a.string()));

    auto one = cli::serve_attachments({a}, 60'000, std::nullopt, std::nullopt);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(cli::attachments_json(*one).value(),
              fmt::format(R"([{{"name":"a.txt","url":"http://localhost:5474/{}/f/a.txt","bytes":3}}])",
                          label_lower()));
    EXPECT_FALSE(cli::attachments_json({}));
}

// ---- vyn fetch ----

TEST(FetchVerb, ParsesUrlsAndNamesDestinations) {
    struct Case {
        std::string_view url;
        std::string node_path;  // "node path", or the failure text
    };
    const Case cases[] = {
        {"  HTTP://example.com:9/NodeA/f/report.txt?x=1#top ", "nodea /f/report.txt"},
        {"nodea/f/My%20File.md", "nodea /f/My%20File.md"},
        {"///nodea/f/dir/", "nodea /f/dir/"},
        {"", "FETCH_URL_INVALID: an empty url names nothing"},
        {"ftp://h/n/f/x", "FETCH_URL_INVALID: unsupported scheme ftp"},
        {"http://host:1", "FETCH_URL_INVALID: http://host:1 names a host but no node-prefixed path"},
        {"nodea", "FETCH_URL_INVALID: nodea carries a node but no path below it (want <node>/f/<name>)"},
        {"nodea/", "FETCH_URL_INVALID: nodea/ is not a node-prefixed path (want <node>/f/<name>)"},
    };
    for (const auto& c : cases) {
        auto t = cli::parse_fetch_url(c.url);
        EXPECT_EQ(t ? t->node + " " + t->path : t.error(), c.node_path) << c.url;
    }
    const std::pair<std::string_view, std::string> names[] = {
        {"/f/My%20File.md", "My File.md"},
        {"/f/dir/", "dir"},
        {"/f/a%2Fb", "FETCH_DEST_UNKNOWN: a%2Fb does not name a file; pass a destination explicitly"},
        {"/f/..", "FETCH_DEST_UNKNOWN: .. does not name a file; pass a destination explicitly"},
        {"/f/x%4", "FETCH_URL_INVALID: truncated escape in x%4"},
        {"/f/x%zz", "FETCH_URL_INVALID: bad escape in x%zz"},
        {"/f/%ff", "FETCH_URL_INVALID: %ff is not UTF-8"},
        {"//", "FETCH_DEST_UNKNOWN: // has no final segment to name a file after"},
    };
    for (const auto& [path, want] : names) {
        auto d = cli::default_fetch_destination(path);
        EXPECT_EQ(d ? *d : d.error(), want) << path;
    }
}

TEST(FetchVerb, WritesRefusesAndKeepsTheDestinationOnFailure) {
    BinaryHome home;
    TinyHttpServer http({
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\ngone\n",
    });
    ScriptedServeHost host(
        [&](const daemon::ServeRequest&) -> daemon::ServeResult { return so::DocsStatus{http.port(), std::nullopt}; });
    const auto work = home.file("work");
    std::filesystem::create_directories(work);
    ScopedCwd in(work);
    const std::string base = fmt::format("http://localhost:{}", http.port());

    auto wrote = run_vyn({"fetch", "nodea/f/My%20File.md"});
    EXPECT_EQ(wrote.exit_code, 0) << wrote.err;
    EXPECT_EQ(wrote.out, "My File.md\n");
    EXPECT_EQ(slurp(work / "My File.md"), "hello");
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_TRUE(http.requests()[0].starts_with("GET /nodea/f/My%20File.md HTTP/1.1\r\n"))
        << http.requests()[0];
    EXPECT_THAT(http.requests()[0], ::testing::HasSubstr("User-Agent: vyn/0.70.0\r\n"));

    auto refused = run_vyn({"fetch", "http://elsewhere:80/NodeA/f/x.txt"});
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_EQ(refused.err, "FETCH_REFUSED: " + base + "/nodea/f/x.txt: the owner refused this request\n");
    EXPECT_FALSE(std::filesystem::exists(work / "x.txt"));

    // Existing without --force: refused before anything is asked.
    auto exists = run_vyn({"fetch", "nodea/f/My%20File.md"});
    EXPECT_EQ(exists.exit_code, 1);
    EXPECT_EQ(exists.err, "FETCH_DEST_EXISTS: My File.md (pass --force to overwrite)\n");
    EXPECT_EQ(http.requests().size(), 2u);

    // A body cut short leaves the old file as it was, and no temporary file.
    auto cut = run_vyn({"fetch", "nodea/f/big.bin", "My File.md", "--force"});
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_TRUE(cut.err.starts_with("FETCH_WRITE_ERROR: My File.md: ")) << cut.err;
    EXPECT_EQ(slurp(work / "My File.md"), "hello");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(work))
        left.push_back(e.path().filename().string());
    EXPECT_THAT(left, ::testing::ElementsAre("My File.md"));

    auto gone = run_vyn({"fetch", "nodea/f/old.txt"});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.err, "FETCH_FAILED: " + base + "/nodea/f/old.txt: HTTP 404: gone\n");
}

}  // namespace vyn::serve_verbs_e2e_test
