// Two daemons of the built binary on loopback, both in subnet "lab": a page
// of B asked of A's docs server under the label A knows B by ("node-b") is
// carried to B, answered by B's own routes and streamed back, with the
// owner's headers, its byte range and its redirect rewritten onto A; B's
// message pages stay closed to a node that holds neither their owner nor
// their sender; and a label A does not know never leaves A.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "two_daemons.hpp"
#include "vyn/net/registry/registry_lookup.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/web/http_client.hpp"
#include "vyn/web/routes/web_routes.hpp"

namespace vyn::web_proxy_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::web::get_request;
using testing::web::parse_answer;
using testing::web::raw_request;

const std::string quick_pump = R"({"relay": "disabled", "registry_pump_period_ms": 500})";

// The docs port a daemon's start-up line names.
std::uint16_t docs_port_of(const std::filesystem::path& home) {
    std::uint16_t port = 0;
    test_support::eventually(
        [&] {
            const std::string logs = test::logs_of(home);
            const auto at = logs.find("DOCS_SERVER_UP: http://localhost:");
            if (at == std::string::npos) return false;
            port = static_cast<std::uint16_t>(std::stoul(logs.substr(at + 33)));
            return true;
        },
        30s);
    return port;
}

// What `home` knows "node-b" by, for a failure to show: the subnets it holds,
// each roster row of "lab" with its label and lease, the labels its registry
// file holds, what the label resolves to, and the log lines of the roster,
// the registry and the web proxy.
std::string label_view(const std::filesystem::path& home) {
    std::string out = "\n--- label view of " + home.string() + "\n";
    for (const auto& subnet : store::subnet_store_read(store::subnet_path_in(home)).subnets)
        out += "subnet " + subnet.name + "\n";
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    for (const auto& row : roster.members)
        out += "roster " + row.subnet + " " + row.pubkey_hex + " label='" + row.label +
               "' lease=" + std::to_string(row.lease_epoch) + "\n";
    for (const auto& t : roster.tombstones)
        out += "tombstone " + t.subnet + " " + t.pubkey_hex + " stamp=" + t.stamp + "\n";
    const auto file = store::registry_subnet_file(store::registry_dir_path_in(home), "lab");
    const std::string text = file ? test_support::read_file(*file) : std::string();
    const auto registry = net::registry::subnet_registry_parse(text);
    out += "registry file bytes=" + std::to_string(text.size()) + (registry ? " parsed\n" : " does not parse\n");
    if (registry)
        for (const auto& [node, label] : registry->node_labels)
            out += "registry label " + node + " '" + label.label + "' epoch=" + std::to_string(label.epoch) + "\n";
    out += "resolves node-b to " + net::registry::registry_resolve_node_label(home, "node-b").value_or("nothing") + "\n";
    std::istringstream logs(test::logs_of(home));
    for (std::string line; std::getline(logs, line);)
        if (line.find("ROSTER") != std::string::npos || line.find("REGISTRY") != std::string::npos ||
            line.find("WEB") != std::string::npos || line.find("SUBNET") != std::string::npos ||
            line.find("REKEY") != std::string::npos || line.find("TOMBSTONE") != std::string::npos ||
            line.find("PUMP") != std::string::npos || line.find("FEED") != std::string::npos ||
            line.find("DISPATCH") != std::string::npos || line.find("NET_") != std::string::npos ||
            line.find("BRAIN") != std::string::npos)
            out += line + "\n";
    return out;
}

// Both nodes in "lab" in the roster of `home`, each under its own label.
void write_labelled_roster(const std::filesystem::path& home, const wire::NetStatusReply& a,
                           const wire::NetStatusReply& b) {
    ASSERT_TRUE(store::roster_store_update_at(store::roster_path_in(home), [&](store::RosterStore& roster) {
        store::roster_upsert(roster, "lab", *a.node_id_hex, "node-a", "ma", nlohmann::ordered_json(a.addr),
                             "1", 1);
        store::roster_upsert(roster, "lab", *b.node_id_hex, "node-b", "mb", nlohmann::ordered_json(b.addr),
                             "1", 1);
        return true;
    }));
}

TEST(WebProxyDaemons, AnotherNodesPageComesThroughTheLocalDocsServer) {
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    a.keep_access_policy();
    {
        test_support::ScopedEnv name("COMPUTERNAME", "node-a");
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, quick_pump));
    }
    std::uint16_t port = 0;
    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        b.keep_access_policy();
        const auto share = b.file("share");
        std::filesystem::create_directories(share);
        std::ofstream(share / "report.txt") << "0123456789";
        std::filesystem::create_directories(b.home() / "docs");
        std::ofstream(b.home() / "docs" / "index.html") << "<h1>B docs</h1>";
        ASSERT_TRUE(
            store::serving_registry_update(store::serving_registry_path_in(b.home()), [&](auto& registry) {
                return store::register_served_source(registry, share / "report.txt", std::nullopt,
                                                     std::nullopt, 1)
                    .has_value();
            }));
        const std::string private_msg =
            *store::msgid_assign(b.home(), "bob", "carl", "private", 1, std::nullopt);
        ASSERT_TRUE(store::spool_enqueue(*store::endpoint_dir_in(store::join_endpoint_root(b.home()), "bob"),
                                         "carl", "private"));
        {
            test_support::ScopedEnv name("COMPUTERNAME", "node-b");
            ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, quick_pump));
        }

        auto a_cmd = test::client_of(a.home());
        auto b_cmd = test::client_of(b.home());
        const auto a_status = test::enabled_status(a_cmd);
        const auto b_status = test::enabled_status(b_cmd);
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        ASSERT_NO_FATAL_FAILURE(write_labelled_roster(a.home(), a_status, b_status));
        ASSERT_NO_FATAL_FAILURE(write_labelled_roster(b.home(), a_status, b_status));
        ASSERT_TRUE(test::net_consumers_up(a.home())) << test::logs_of(a.home());
        ASSERT_TRUE(test::net_consumers_up(b.home())) << test::logs_of(b.home());
        port = docs_port_of(a.home());
        // A names B by the label B publishes: the roster's, written here, until
        // B's own row and the subnet's registry bring B's over.
        ASSERT_TRUE(test_support::eventually(
            [&] { return net::registry::registry_resolve_node_label(a.home(), "node-b") == b_status.node_id_hex; }, 60s))
            << test::logs_of(a.home());
        ASSERT_NE(port, 0) << test::logs_of(a.home());
        // B authors its own roster row (a lease past the one written here) under
        // the name it publishes: A knows B by it whether or not B's registry
        // label has reached A yet.
        const auto b_row_in_a = [&] {
            const auto roster = store::roster_store_load_at(store::roster_path_in(a.home()));
            const auto* row = store::roster_find(roster, "lab", *b_status.node_id_hex);
            return row ? std::optional<store::RosterEntry>(*row) : std::nullopt;
        };
        ASSERT_TRUE(test_support::eventually([&] {
            const auto row = b_row_in_a();
            return row && row->lease_epoch > 1;
        }, 60s)) << label_view(a.home());
        EXPECT_EQ(b_row_in_a()->label, "node-b") << label_view(a.home());

        // B's docs, under the label A knows B by (the roster's, and the one B publishes).
        // A's daemon reads the label afresh per request, and its pump may still be
        // rewriting the roster and registry it comes from: asked until it forwards.
        std::optional<testing::web::RawAnswer> docs;
        test_support::eventually(
            [&] {
                docs = raw_request(port, get_request("/node-b/docs/"));
                return docs && docs->status == 200;
            },
            60s);
        ASSERT_TRUE(docs) << test::logs_of(a.home());
        EXPECT_EQ(docs->status, 200) << docs->body << label_view(a.home()) << test::logs_of(b.home());
        EXPECT_EQ(docs->body, "<h1>B docs</h1>");
        EXPECT_EQ(docs->header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(docs->header("content-length"), "15");
        // Another node's page must not act in this node's origin.
        EXPECT_EQ(docs->header("content-security-policy"), "sandbox");
        // B writes the stream's line once the answer has gone, so it may come after A has the answer.
        EXPECT_TRUE(test_support::eventually(
            [&] { return test::logs_of(b.home()).find("WEB_STREAM: stream=") != std::string::npos; }, 30s))
            << test::logs_of(b.home());

        // A served file of B, one range of it; the HEAD carries the GET's headers.
        auto range = raw_request(port, get_request("/node-b/f/report.txt", "GET", "Range: bytes=2-4\r\n"));
        ASSERT_TRUE(range);
        EXPECT_EQ(range->status, 206);
        EXPECT_EQ(range->header("content-range"), "bytes 2-4/10");
        EXPECT_EQ(range->body, "234");
        auto head = raw_request(port, get_request("/node-b/f/report.txt", "HEAD"), true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("content-length"), "10");

        // B's redirect names B's own path; A puts it back under the label as asked, as one segment.
        auto redirect = raw_request(port, get_request("/NODE-B/docs"));
        ASSERT_TRUE(redirect);
        EXPECT_EQ(redirect->status, 302) << label_view(a.home());
        EXPECT_EQ(redirect->header("location"), "/node-b/docs/");

        // A holds neither the owner nor the sender of B's message.
        auto message = raw_request(port, get_request("/node-b/m/" + private_msg));
        ASSERT_TRUE(message) << label_view(a.home());
        EXPECT_EQ(message->status, 403) << label_view(a.home()) << label_view(b.home());
        EXPECT_EQ(message->body, "ACCESS_DENIED: WEB: the owning node's access rules refuse this request\n");

        // A label nobody has: the docs tree of A answers, nothing is forwarded.
        auto nowhere = raw_request(port, get_request("/nobody/docs/"));
        ASSERT_TRUE(nowhere);
        EXPECT_EQ(nowhere->status, 404);

        test::stop_daemon(b);
    }
    // The owner gone: a 502 that names it, once the dial gives up.
    testing::web::RawHttp c(port);
    ASSERT_TRUE(c.send(get_request("/node-b/docs/")));
    auto gone = parse_answer(c.read_to_close(90s));
    ASSERT_TRUE(gone) << test::logs_of(a.home());
    EXPECT_EQ(gone->status, 502) << label_view(a.home());
    EXPECT_THAT(gone->body, ::testing::StartsWith("NODE_UNAVAILABLE: node-b: "));
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::web_proxy_e2e_test
