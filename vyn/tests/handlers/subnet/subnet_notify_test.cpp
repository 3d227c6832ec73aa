// `vyn subnet notify` on a temporary home: the post and its outcome line, the
// refusals in their order, and that nothing is stored before the post.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "vyn/cli/handlers/subnet/notify.hpp"
#include "vyn/msg/notif/notif_post.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

struct NotifyResult {
    int code;
    std::string out;
    std::string err;
};

// Each test gets its own temporary directory as the home, and the members below stand in for the
// process around the command. Tests set session and stdin_text before calling notify, whose
// callbacks read them at the moment the command asks.
class SubnetNotify : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    fs::path home = dir.path;
    // Routing reads this node's id from the environment's home.
    test_support::ScopedEnv env_home{"VYN_HOME", dir.path.c_str()};
    Opt session;
    std::string stdin_text;
    // Set by the standard input callback and not cleared by notify, so a test that calls notify
    // repeatedly has to reset it before each call.
    bool stdin_read = false;

    void SetUp() override {
        // The node holds lab and ops. The name gone is left out on purpose: an endpoint anchored
        // there has an anchor that this node does not hold.
        ASSERT_TRUE(store::subnet_store_update_at(store::subnet_path_in(home), [](store::SubnetStore& s) {
            EXPECT_TRUE(store::subnet_store_create(s, "lab", store::AccessMode::Open));
            EXPECT_TRUE(store::subnet_store_create(s, "ops", store::AccessMode::Open));
            return true;
        }));
        // Both endpoints start offline, so a post to lab finds nobody to deliver to and stays
        // pending until a test adds a live endpoint.
        endpoint("ep1", "lab", "offline");
        endpoint("stray", "gone", "offline");
    }

    // An endpoint record; a live one is "online" under this process's pid.
    void endpoint(const std::string& id, const std::string& home_subnet, const std::string& status,
                  std::uint64_t last_active = 5) {
        // The directory name is the endpoint id, and that is how the command finds the record
        // again from --from or the session. Calling this twice with one id writes over the same
        // record.
        const fs::path d = store::endpoint_root_dir_in(home) / id;
        fs::create_directories(d);
        auto record =
            store::info_json_new(id, "1", static_cast<std::uint32_t>(::getpid()), "s-" + id, "ready_agent");
        // The home subnet is the anchor: it is the target when no --target is given, and it also
        // decides which subnet's posts a live endpoint can receive.
        record.home_subnet = home_subnet;
        record.status = status;
        record.last_active_ms = last_active;
        ASSERT_TRUE(store::info_write_locked(d, record));
    }

    // Runs the command in this process and returns its exit code with both streams. The callbacks
    // capture this and not copies, so they see the fixture's current values, and the clock stands
    // still at 1000.
    NotifyResult notify(Opt body, Opt target, Opt from) {
        SubnetNotifyEnv env{home, [this] { return session; },
                            [this] {
                                stdin_read = true;
                                return stdin_text;
                            },
                            [] { return std::uint64_t{1000}; }};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int code = subnet_notify_run(env, body, target, from);
        // Both captures are ended before the result is returned, so the failure messages of later
        // assertions reach the real streams.
        std::string out = ::testing::internal::GetCapturedStdout();
        return {code, out, ::testing::internal::GetCapturedStderr()};
    }

    // Opens the notification store afresh for each call, so the rows come from what the command
    // left on disk. value() throws if the select fails, which fails the test instead of passing as
    // an empty list.
    std::vector<store::NotifRow> rows(const std::string& subnet) {
        auto db = store::notifs_open(store::notifs_db_path_in(home));
        return store::notifs_select_all(*db, subnet).value();
    }

    // Creates the key when there is none. A test that checks that no key was written must
    // therefore look at the path and not call this.
    std::string node_id() {
        auto key = store::node_key_load_or_create_at(store::node_key_path_in(home));
        return proto::public_key_hex(proto::signing_key_public(*key));
    }
};

TEST_F(SubnetNotify, PostsToTheAnchorSubnetAsIssuerAtNode) {
    // The session's endpoint is the issuer; its anchor is the subnet.
    session = "ep1";
    // The blanks around the body are there to be trimmed; the stored row and the output carry the
    // text without them.
    auto pending = notify("  the build is green \n", std::nullopt, std::nullopt);
    ASSERT_EQ(pending.code, 0) << pending.err;
    // Read after the post, so this loads the key the command itself made; the id and issuer checks
    // below would differ if the command had used another one.
    const std::string node = node_id();
    ASSERT_EQ(node.size(), 64u);
    EXPECT_TRUE(
        std::all_of(node.begin(), node.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    auto stored = rows("lab");
    ASSERT_EQ(stored.size(), 1u);
    const auto& row = stored[0];
    // A notification id is the node's id and a counter, and the first post on a fresh home gets 1.
    EXPECT_EQ(row.notif_id, node + ":1");
    EXPECT_EQ(row.kind, "agent");
    EXPECT_EQ(row.from_id, "ep1@" + node);
    EXPECT_EQ(row.body, "the build is green");
    EXPECT_EQ(pending.out, "NOTIF_PENDING:" + row.notif_id +
                               " (no live endpoint in lab; surfaces at the next boundary)\n");
    EXPECT_EQ(pending.err, "");
    EXPECT_FALSE(stdin_read);

    // A live endpoint of the target subnet gets the next one; the body comes
    // from standard input, and --from names the issuer whatever the session.
    endpoint("ep2", "ops", "online", 9);
    session = "someone-else";
    stdin_text = "\tfrom stdin\n";
    auto live = notify(std::nullopt, "ops", "ep1");
    ASSERT_EQ(live.code, 0) << live.err;
    EXPECT_TRUE(stdin_read);
    stored = rows("ops");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].from_id, "ep1@" + node);
    EXPECT_EQ(stored[0].body, "from stdin");
    // Delivery marks the receiver as having seen the row, so the store already lists ep2 before
    // that endpoint does anything itself.
    EXPECT_EQ(stored[0].seen, std::vector<std::string>{"ep2"});
    EXPECT_EQ(live.out, "NOTIFIED:" + stored[0].notif_id + " -> ep2\n");
}

// Each refusal is one line and exit 1; standard input is read only once the
// subnet is settled, and nothing (not even the node key) is written.
TEST_F(SubnetNotify, RefusalsComeInOrderAndStoreNothing) {
    struct Case {
        const char* name;
        Opt session, body, target, from;
        std::string stdin_text;
        std::string err;
        bool reads_stdin;
    };
    // The cases follow the order of the checks: issuer, then anchor or target, then body. The
    // third leaves the body out while standard input holds text, so reads_stdin being false shows
    // that the refusal came first. The last names a held target, so the command does get as far as
    // reading.
    const std::vector<Case> cases{
        {"no issuer at all", std::nullopt, "hi", "lab", std::nullopt, "",
         "NO_SELF: notify needs an issuer (--from <id> or $QAV_SESSION_ID)\n", false},
        {"an empty issuer is none", std::nullopt, "hi", "lab", "", "",
         "NO_SELF: notify needs an issuer (--from <id> or $QAV_SESSION_ID)\n", false},
        {"no anchor, refused before the body is read", "ghost", std::nullopt, std::nullopt, std::nullopt,
         "hi", "NO_ANCHOR_SUBNET: the issuer has no anchor subnet \u2014 pass --target <subnet>\n", false},
        {"an issuer id outside the endpoint root has no anchor", std::nullopt, "hi", std::nullopt, "../ep1",
         "", "NO_ANCHOR_SUBNET: the issuer has no anchor subnet \u2014 pass --target <subnet>\n", false},
        {"a target not held, even with an anchor", "ep1", "hi", "far", std::nullopt, "",
         "NO_SUBNET:far \u2014 this node is not a member\n", false},
        {"an anchor not held", std::nullopt, "hi", std::nullopt, "stray", "",
         "ANCHOR_NOT_MEMBER:gone \u2014 the issuer's anchor subnet is not held on this node; pass --target "
         "<subnet>\n",
         false},
        {"a blank body", "ep1", " \n\t ", std::nullopt, std::nullopt, "", "EMPTY_BODY: nothing to notify\n",
         false},
        {"a blank standard input", "ep1", std::nullopt, "lab", std::nullopt, "  \r\n",
         "EMPTY_BODY: nothing to notify\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session = c.session;
        stdin_text = c.stdin_text;
        // Cleared for each case, since a read in an earlier case would otherwise count for this
        // one.
        stdin_read = false;
        auto r = notify(c.body, c.target, c.from);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(stdin_read, c.reads_stdin);
    }
    // Checked once after the loop: all cases share one home, so a single stray write by any of
    // them would show here.
    EXPECT_FALSE(fs::exists(store::notifs_db_path_in(home)));
    EXPECT_FALSE(fs::exists(store::node_key_path_in(home)));
}

TEST_F(SubnetNotify, IdentityAndStoreFailuresAreOneLine) {
    // A store that cannot be opened: nothing posted.
    fs::create_directories(store::notifs_db_path_in(home));
    auto store_fail = notify("hi", "lab", "ep1");
    EXPECT_EQ(store_fail.code, 1);
    EXPECT_EQ(store_fail.out, "");
    EXPECT_TRUE(store_fail.err.starts_with("NOTIF_STORE_FAIL: ")) << store_fail.err;
    EXPECT_EQ(std::count(store_fail.err.begin(), store_fail.err.end(), '\n'), 1);

    // A node key that cannot be read comes first, and is left as it was.
    { std::ofstream(store::node_key_path_in(home), std::ios::trunc) << "not a key"; }
    // The database path is still a directory, so both failures are now possible. Getting
    // NODE_ID_FAIL shows that the identity is loaded before the store is opened.
    auto id_fail = notify("hi", "lab", "ep1");
    EXPECT_EQ(id_fail.code, 1);
    EXPECT_EQ(id_fail.out, "");
    EXPECT_TRUE(id_fail.err.starts_with("NODE_ID_FAIL: node.key exists but is corrupt")) << id_fail.err;
    // The load-or-create path must not replace a key it cannot parse, as that would silently give
    // the node a new identity.
    EXPECT_EQ(test_support::read_file(store::node_key_path_in(home)), "not a key");

    // No home at all: the subnet cannot be resolved from an empty store.
    SubnetNotifyEnv homeless{
        std::unexpected(store::IoError::with_text(std::errc::no_such_file_or_directory, "no home")),
        [] { return Opt("ep1"); }, [] { return std::string("hi"); }, [] { return std::uint64_t{1}; }};
    ::testing::internal::CaptureStderr();
    // The session does name ep1, but without a home its record cannot be looked up, so the result
    // is the same refusal as for an issuer with no anchor.
    EXPECT_EQ(subnet_notify_run(homeless, "hi", std::nullopt, std::nullopt), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "NO_ANCHOR_SUBNET: the issuer has no anchor subnet \u2014 pass --target <subnet>\n");
}

// Needs no home or store: the line is built from the routing alone, and the subnet name passed in
// appears just in the pending text.
TEST(SubnetNotifyOutcome, EachRoutingHasItsLine) {
    using Kind = msg::NotifRouting::Kind;
    struct Case {
        Kind kind;
        std::string endpoint, node;
        std::string line;
    };
    // In the escaped case each control character becomes one U+FFFD and the rest stays: the escape
    // byte before [1m turns into the mark followed by a plain [1m, and the newline in the node
    // name turns into one mark, which keeps the outcome on a single line.
    const std::vector<Case> cases{
        {Kind::Delivered, "ep2", "", "NOTIFIED:n:7 -> ep2"},
        {Kind::Routed, "far-ep", "abcd", "NOTIF_ROUTED:n:7 -> far-ep@abcd (surfaces there via replication)"},
        // Names from another node's registry cannot drive the terminal.
        {Kind::Routed, "e\x1b[1m", "n\n2",
         "NOTIF_ROUTED:n:7 -> e\uFFFD[1m@n\uFFFD2 (surfaces there via replication)"},
        {Kind::Pending, "", "", "NOTIF_PENDING:n:7 (no live endpoint in lab; surfaces at the next boundary)"},
        {Kind::Expired, "", "", "NOTIF_EXPIRED:n:7 (TTL passed; auto-dismissed)"},
    };
    for (const Case& c : cases) {
        msg::NotifPosted posted;
        posted.row.notif_id = "n:7";
        posted.routing.kind = c.kind;
        posted.routing.endpoint_id = c.endpoint;
        posted.routing.node_id = c.node;
        posted.routing.notif_id = "n:7";
        EXPECT_EQ(subnet_notify_outcome_line(posted, "lab"), c.line);
    }
}

}  // namespace
}  // namespace vyn::cli
