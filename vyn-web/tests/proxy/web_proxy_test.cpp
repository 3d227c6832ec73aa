// The requesting side's parts that need no peer: the node-prefixed path, the
// owner's dial address, the bounded body channel between the worker and the
// server, and the answer an owner's reply head makes (its redirects put back
// under the label, a head HTTP cannot carry refused). The whole road through
// two daemons is the e2e test's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "vyn/net/webmsg/owner_stream.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/web/docs/docs_server.hpp"
#include "vyn/web/proxy/web_proxy.hpp"

namespace vyn::web::web_proxy_test {
namespace {

using namespace std::chrono_literals;

TEST(WebProxy, TheFirstSegmentBecomesTheName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/alice-pc/f/report.pdf", "/my-pc/f/report.pdf"},
        {"/alice-pc", "/my-pc"},
        {"/alice-pc/", "/my-pc/"},
        {"//alice-pc/x", "/my-pc/x"},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& [path, prefixed] : cases)
        EXPECT_EQ(node_prefixed_path(path, "My-PC"), prefixed) << path;
    EXPECT_EQ(node_prefixed_path("/x/y", "a b/\xC3\xA9"), "/a%20b%2F%C3%A9/y");
}

TEST(WebProxy, TheOwnerIsDialedWhereItWasLastReachedElseByItsRosterAddress) {
    test_support::TempDir dir;
    const auto home = dir.path;
    const std::string node(64, 'c');
    const nlohmann::ordered_json bare{{"id", node}};
    EXPECT_EQ(net::webmsg::owner_dial_address(home, node), bare) << "an empty roster and no remembered address";

    const nlohmann::ordered_json roster_addr{{"id", node}, {"addrs", {"127.0.0.1:1"}}};
    ASSERT_TRUE(store::roster_store_update_at(store::roster_path_in(home), [&](store::RosterStore& roster) {
        store::roster_upsert(roster, "lab", node, "n", "m", store::RosterAddress(roster_addr), "1", 1);
        return true;
    }));
    EXPECT_EQ(net::webmsg::owner_dial_address(home, node), roster_addr);

    const nlohmann::ordered_json remembered{{"id", node}, {"addrs", {"127.0.0.1:2"}}};
    ASSERT_TRUE(store::peer_addr_store_update_at(
        store::peer_addrs_path_in(home),
        [&](store::PeerAddrStore& s) { return store::peer_addr_record(s, node, remembered); }));
    EXPECT_EQ(net::webmsg::owner_dial_address(home, node), remembered);
    // A suspect address is passed over.
    ASSERT_TRUE(store::peer_addr_store_update_at(
        store::peer_addrs_path_in(home),
        [&](store::PeerAddrStore& s) { return store::peer_addr_mark_suspect(s, node); }));
    EXPECT_EQ(net::webmsg::owner_dial_address(home, node), roster_addr);
}

TEST(WebProxy, TheBodyChannelHoldsEightPiecesAndLetsTheWorkerGoWhenNobodyReads) {
    auto channel = std::make_shared<BodyChannel>(8);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(channel->send_bytes(std::to_string(i)));
    // The ninth waits for room.
    auto ninth = std::async(std::launch::async, [&] { return channel->send_bytes("8"); });
    EXPECT_EQ(ninth.wait_for(100ms), std::future_status::timeout);
    std::vector<std::string> got;
    auto take = [&] {
        std::promise<HttpBodyPiece> p;
        channel->next([&](HttpBodyPiece piece) { p.set_value(std::move(piece)); });
        return p.get_future().get();
    };
    got.push_back(take().bytes);
    EXPECT_TRUE(ninth.get());
    for (int i = 1; i < 9; ++i)
        got.push_back(take().bytes);
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8"}));
    // A reader waiting gets the next piece as it is sent, and the end at the close.
    std::promise<HttpBodyPiece> waiting;
    channel->next([&](HttpBodyPiece piece) { waiting.set_value(std::move(piece)); });
    ASSERT_TRUE(channel->send_bytes("late"));
    EXPECT_EQ(waiting.get_future().get().bytes, "late");
    channel->close();
    EXPECT_EQ(take().kind, HttpBodyPiece::Kind::End);

    // A browser that went away releases a worker waiting for room.
    auto full = std::make_shared<BodyChannel>(1);
    ASSERT_TRUE(full->send_bytes("a"));
    auto blocked = std::async(std::launch::async, [&] { return full->send_bytes("b"); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    full->cancel();
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(full->send_bytes("c"));
}

TEST(WebProxy, AnOwnersHeadBecomesTheAnswerWithItsRedirectsPutBackUnderTheLabel) {
    struct Case {
        std::uint16_t status;
        std::string name, value;
        std::string expected;
    };
    const Case cases[] = {
        {302, "location", "/desktop-7/f/x", "/laptop/f/x"},
        {301, "Location", "/a/b", "/laptop/b"},
        {302, "location", "//evil.example/x", "//evil.example/x"},
        {302, "location", "http://elsewhere/x", "http://elsewhere/x"},
        {200, "location", "/a/b", "/a/b"},
    };
    for (const auto& c : cases) {
        auto channel = std::make_shared<BodyChannel>();
        const auto r = proxied_response(ReplyHead{c.status, {{c.name, c.value}}, std::string()}, "Laptop",
                                        false, channel);
        EXPECT_EQ(r.status, c.status) << c.value;
        EXPECT_EQ(r.header("location"), c.expected) << c.value;
    }
    // A head HTTP cannot carry, and a HEAD's answer that takes no body.
    auto channel = std::make_shared<BodyChannel>();
    const auto bad =
        proxied_response(ReplyHead{200, {{"x", "a\nb"}}, std::nullopt}, "laptop", false, channel);
    EXPECT_EQ(bad.status, 502);
    EXPECT_EQ(bad.text(),
              "NODE_UNAVAILABLE: laptop: the owner's reply head does not build: invalid header x\n");
    const auto head = proxied_response(ReplyHead{200, {{"content-length", "5"}}, std::nullopt}, "laptop",
                                       true, std::make_shared<BodyChannel>());
    EXPECT_EQ(head.header("content-length"), "5");
    EXPECT_TRUE(std::holds_alternative<std::string>(head.body));
    const auto get =
        proxied_response(ReplyHead{200, {}, std::nullopt}, "laptop", false, std::make_shared<BodyChannel>());
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<HttpBodyStream>>(get.body));
}

}  // namespace
}  // namespace vyn::web::web_proxy_test
