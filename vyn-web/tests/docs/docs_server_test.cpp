// The docs server through real loopback sockets: the exact headers of its
// answers (HEAD as GET), the method gate, the Host check, the 502 of a
// request for another node without a broker or when the broker cannot be
// reached, the published port, and the port rule and docs URL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyn/testing/web/curl_client.hpp"
#include "vyn/testing/web/http_client.hpp"
#include "vyn/testing/web/route_home.hpp"
#include "vyn/web/docs/docs_server.hpp"

namespace vyn::web::docs_server_test {
namespace {

using ::testing::ElementsAre;
using testing::web::curl_fetch;
using testing::web::RouteHome;

// What the server published last; the fixture's stand-in for the daemon's cell.
std::optional<std::uint16_t> published;

struct Served {
    RouteHome h;
    std::unique_ptr<DocsServer> server;
    explicit Served(std::optional<std::string> broker = std::nullopt) {
        published.reset();
        auto opened = docs_server_open(DocsState{h.home, h.docs, "DESKTOP-7", std::move(broker)}, 0,
                                       [](std::uint16_t port) { published = port; });
        EXPECT_TRUE(opened) << opened.error();
        if (opened) server = std::move(*opened);
    }
    std::string url(std::string_view path) const {
        return "http://localhost:" + std::to_string(server->port()) + std::string(path);
    }
};

TEST(DocsServer, AnswersWithExactlyItsOwnHeadersAndHeadAsGet) {
    Served s;
    const auto index = curl_fetch(s.url("/desktop-7/docs/"));
    ASSERT_EQ(index.error, "");
    EXPECT_EQ(index.status, 200);
    EXPECT_THAT(index.names(), ElementsAre("content-type", "content-length"));
    EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(index.body, "<h1>docs</h1>");

    const auto range = curl_fetch(s.url("/desktop-7/f/report.pdf"), "GET", {"Range: bytes=1-2"});
    EXPECT_EQ(range.status, 206);
    EXPECT_THAT(range.names(), ElementsAre("content-type", "content-length", "content-range"));
    EXPECT_EQ(range.header("content-range"), "bytes 1-2/4");
    EXPECT_EQ(range.body, "PD");

    for (const std::string path :
         {"/desktop-7/docs/", "/desktop-7/f/report.pdf", "/nowhere/x", "/desktop-7"}) {
        const auto get = curl_fetch(s.url(path));
        const auto head = curl_fetch(s.url(path), "HEAD");
        EXPECT_EQ(head.status, get.status) << path;
        EXPECT_EQ(head.headers, get.headers) << path;
        EXPECT_EQ(head.body, "") << path;
    }

    const auto redirect = curl_fetch(s.url("/?x=1"));
    EXPECT_EQ(redirect.status, 302);
    EXPECT_THAT(redirect.names(), ElementsAre("location", "content-length"));
    EXPECT_EQ(redirect.header("location"), "/desktop-7/?x=1");
}

TEST(DocsServer, OtherMethodsHostsAndNodesAreRefused) {
    Served s;
    for (const std::string method : {"POST", "PUT", "OPTIONS", "DELETE"}) {
        const auto r = curl_fetch(s.url("/desktop-7/docs/"), method);
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_THAT(r.names(), ElementsAre("allow", "content-length")) << method;
        EXPECT_EQ(r.header("allow"), "GET, HEAD");
        EXPECT_EQ(r.body, "GET only\n");
    }
    // A page elsewhere that rebinds its own name to 127.0.0.1 reaches nothing.
    const auto rebound = curl_fetch(s.url("/desktop-7/docs/"), "GET", {"Host: attacker.example"});
    EXPECT_EQ(rebound.status, 421);

    // Another node's page, with no daemon to forward through.
    const auto remote = curl_fetch(s.url("/laptop/docs/"));
    EXPECT_EQ(remote.status, 502);
    EXPECT_EQ(remote.body, "NODE_UNAVAILABLE: laptop: this listener has no daemon to proxy through\n");
    EXPECT_EQ(published, std::nullopt) << "no broker, no published port";

    // IPv6 loopback answers too, when this machine has it.
    sys::SocketAddr v6;
    v6.family = sys::SocketAddr::Family::V6;
    v6.ip[15] = 1;
    testing::web::RawHttp six(s.server->port(), v6);
    if (six.connected()) {
        ASSERT_TRUE(six.send("GET /desktop-7/docs/ HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"));
        auto answer = testing::web::parse_answer(six.read_to_close());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
    }
}

TEST(DocsServer, WithABrokerItPublishesItsPortAndForwardsThroughIt) {
    {
        // A broker socket nobody serves: the forwarded request cannot even start.
        Served s("vyn-daemon-broker-0000000000000000-web-test.sock");
        EXPECT_EQ(published, s.server->port());
        const auto remote = curl_fetch(s.url("/laptop/docs/"));
        EXPECT_EQ(remote.status, 502);
        EXPECT_THAT(remote.body,
                    ::testing::StartsWith("NODE_UNAVAILABLE: laptop: no daemon to proxy through: "));
        const auto head = curl_fetch(s.url("/laptop/docs/"), "HEAD");
        EXPECT_EQ(head.status, 502);
        EXPECT_EQ(head.header("content-length"), remote.header("content-length"));
    }
    EXPECT_EQ(published, 0) << "unpublished when the server goes";
}

TEST(DocsServer, ThePortRuleAndTheDocsUrl) {
    struct Case {
        std::optional<std::uint16_t> configured;
        std::optional<std::string> env;
        bool ephemeral;
        std::uint16_t port;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, 5474},
        {9000, std::nullopt, false, 9000},
        {9000, " 8080 ", false, 8080},
        {9000, "0", false, 9000},
        {std::nullopt, "http", false, 5474},
        {9000, "70000", false, 9000},
        {9000, "8080", true, 0},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> env;
        if (c.env) env = *c.env;
        EXPECT_EQ(docs_listen_port(c.configured, env, c.ephemeral), c.port) << c.env.value_or("-");
    }
    EXPECT_EQ(docs_url_for("WS-01", 5474), "http://localhost:5474/ws-01/docs/");
    EXPECT_EQ(docs_url_for("My PC", 1), "http://localhost:1/my%20pc/docs/");
}

}  // namespace
}  // namespace vyn::web::docs_server_test
