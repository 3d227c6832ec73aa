// The release downloads' HTTP GETs against a loopback server of the test,
// and the addresses they are sent to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../release_server.hpp"
#include "vyn/cli/http/release_urls.hpp"
#include "vyn/cli/http/web_get.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::web_get_test {
namespace {

using Reply = test::ReleaseServer::Reply;

// Folds success and failure into one string so a table row can state either. The prefix keeps a
// body that reads like an error apart from a real one, and an empty body still shows as "ok:".
std::string outcome(const std::expected<std::string, std::string>& got) {
    return got ? "ok:" + *got : "err:" + got.error();
}

TEST(WebGet, StatusesBodiesAndRedirects) {
    test::ReleaseServer server;
    server.set("/ok", "hello");
    server.set("/empty", "");
    // The body differs from the status text on purpose: the rows below expect only the status, so
    // a body leaking into the error would fail them.
    server.set("/gone", Reply{404, "missing page text", {}});
    server.set("/boom", Reply{500, "", {}});
    server.set("/teapot", Reply{418, "", {}});
    // The Location is a bare path, so the client has to resolve it against the server's own
    // origin. The body "see there" must never come back as the result.
    server.set("/moved", Reply{302, "see there", "Location: /ok\r\n"});
    // Redirects to itself, so each hop earns another 301 and only the client's redirect bound ends
    // the chain.
    server.set("/loop", Reply{301, "", "Location: /loop\r\n"});
    // 64 bytes against the 63 allowed to `small` below: one byte over the limit, while the
    // unmodified client takes the same body whole.
    server.set("/big", std::string(64, 'x'));
    auto client = release_http_client();
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->user_agent, "vyn/0.70.0");
    // Changed copies, so `*client` keeps its release settings for the other rows. The table holds
    // plain pointers to all three, which must outlive it.
    WebClient unfollowed = *client;
    unfollowed.follow_redirects = false;
    WebClient small = *client;
    small.max_body_bytes = 63;

    struct Case {
        const WebClient* client;
        std::string path;
        std::string want;
    };
    const Case cases[] = {
        {&*client, "/ok", "ok:hello"},
        {&*client, "/empty", "ok:"},
        {&*client, "/gone", "err:HTTP 404"},
        {&*client, "/boom", "err:HTTP 500"},
        {&*client, "/teapot", "err:HTTP 418"},
        // The service answers downloads with a redirect: followed, it is the target's body.
        {&*client, "/moved", "ok:hello"},
        {&unfollowed, "/moved", "err:HTTP 302"},
        {&unfollowed, "/loop", "err:HTTP 301"},
        // A redirect that never ends is left unfollowed at the client's bound.
        {&*client, "/loop", "err:HTTP 301"},
        {&*client, "/big", "ok:" + std::string(64, 'x')},
        {&small, "/big", "err:the answer is larger than 63 bytes"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(web_get_bytes(*c.client, server.origin() + c.path)), c.want) << c.path;

    // The text form names the standard reason, whatever the server wrote.
    EXPECT_EQ(outcome(http_get_text(*client, server.origin() + "/gone")), "err:HTTP 404 Not Found");
    // No reason phrase is expected after 418, so the text form falls back to the bare number.
    EXPECT_EQ(outcome(http_get_text(*client, server.origin() + "/teapot")), "err:HTTP 418");
    EXPECT_EQ(outcome(http_get_text(*client, server.origin() + "/ok")), "ok:hello");
}

TEST(WebGet, JsonAndTransportFailures) {
    test::ReleaseServer server;
    server.set("/good", R"({"tag_name": "v1.2.0", "assets": []})");
    server.set("/bad", "{not json");
    // The brackets balance, 100,000 opened and 100,000 closed, so this is well-formed JSON and the
    // refusal can only come from its depth.
    server.set("/deep", std::string(100'000, '[') + std::string(100'000, ']'));
    auto client = release_http_client();
    ASSERT_TRUE(client) << client.error();

    auto good = web_get_json(*client, server.origin() + "/good");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ((*good)["tag_name"], "v1.2.0");
    auto bad = web_get_json(*client, server.origin() + "/bad");
    ASSERT_FALSE(bad);
    // Only a fragment is matched, which leaves the rest of the parser's wording free to change.
    EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
    // A document nested past the reader's bound is refused, not walked.
    auto deep = web_get_json(*client, server.origin() + "/deep");
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().find("nested deeper"), std::string::npos) << deep.error();
    // This path was never set on the server. The JSON form passes the status on as a bare number,
    // without the reason that the text form adds.
    EXPECT_EQ(web_get_json(*client, server.origin() + "/nothing").error(), "HTTP 404");

    // Nothing listens on the port of a server that has gone.
    std::string gone_origin;
    {
        test::ReleaseServer gone;
        // The origin is copied out because the server, and its listening port, end with this
        // block.
        gone_origin = gone.origin();
    }
    auto refused = web_get_bytes(*client, gone_origin + "/ok");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    // No answer arrived, so the error must not read like a status. Its wording is otherwise left
    // open.
    EXPECT_EQ(refused.error().find("HTTP"), std::string::npos) << refused.error();
}

TEST(ReleaseUrls, AddressesOnTheServiceOrigins) {
    {
        test_support::ScopedEnv web("VYN_RELEASE_DOWNLOAD_HOST", nullptr);
        // An unset variable and a blank one must both fall back to the built-in origin.
        test_support::ScopedEnv api("VYN_RELEASE_API_HOST", " ");
        EXPECT_EQ(release_asset_url("o/r", std::nullopt, "a.vyn").value(),
                  "https://github.com/o/r/releases/latest/download/a.vyn");
        EXPECT_EQ(release_latest_url("o/r").value(), "https://api.github.com/repos/o/r/releases/latest");
    }
    // Surrounding spaces and trailing slashes, one here and two below, are dropped before the path
    // is joined. Nothing is fetched in this test: ports 8 and 9 only show which variable an
    // address came from.
    test_support::ScopedEnv web("VYN_RELEASE_DOWNLOAD_HOST", " http://127.0.0.1:8/ ");
    test_support::ScopedEnv api("VYN_RELEASE_API_HOST", "http://127.0.0.1:9//");
    EXPECT_EQ(release_latest_url("acme/tool").value(), "http://127.0.0.1:9/repos/acme/tool/releases/latest");

    struct Case {
        std::string repo;
        // No tag selects the releases/latest/download path; a tag selects releases/download/
        // followed by that tag.
        std::optional<std::string> tag;
        std::string asset;
        std::string want;  // the address, or "!" and the refusal
    };
    // Escaping turns a slash into %2F but leaves dots alone, so "v1/../x" stays one segment, while
    // a bare "." or ".." would still act as a path step and is refused outright.
    const Case cases[] = {
        {"acme/tool", "v1.0", "adapter.vyn", "http://127.0.0.1:8/acme/tool/releases/download/v1.0/adapter.vyn"},
        {"acme/tool", std::nullopt, "adapter.vyn", "http://127.0.0.1:8/acme/tool/releases/latest/download/adapter.vyn"},
        {"a-b_c.d/x.y", "v2", "a_b-c~d.tar.gz", "http://127.0.0.1:8/a-b_c.d/x.y/releases/download/v2/a_b-c~d.tar.gz"},
        // Anything else in a tag or an asset is one path segment, whatever it holds.
        {"acme/tool", "v1/../x", "a b?#.vyn", "http://127.0.0.1:8/acme/tool/releases/download/v1%2F..%2Fx/a%20b%3F%23.vyn"},
        {"acme/tool", "v1", "..", "!asset '..' does not name one release file"},
        {"acme/tool", ".", "a", "!tag '.' does not name one release file"},
        {"acme/tool", "v1", "", "!asset '' does not name one release file"},
        {"acme", "v1", "a", "!repository 'acme' is not <owner>/<name>"},
        {"acme/tool/x", "v1", "a", "!repository 'acme/tool/x' is not <owner>/<name>"},
        {"../tool", "v1", "a", "!repository '../tool' is not <owner>/<name>"},
        {"acme\\tool", "v1", "a", "!repository 'acme\\tool' is not <owner>/<name>"},
        {"acme/to?ol", "v1", "a", "!repository 'acme/to?ol' is not <owner>/<name>"},
    };
    for (const Case& c : cases) {
        auto url = release_asset_url(c.repo, c.tag, c.asset);
        EXPECT_EQ(url ? *url : "!" + url.error(), c.want) << c.repo << " " << c.tag.value_or("-") << " " << c.asset;
    }
    // The latest-release address applies the same repository rule, with the same message.
    EXPECT_EQ(release_latest_url("x").error(), "repository 'x' is not <owner>/<name>");
}

}  // namespace
}  // namespace vyn::cli::web_get_test
