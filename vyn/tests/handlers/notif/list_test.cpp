// `vyn notif list` on a temporary home: subnets in file order, each subnet's
// rows oldest first, the state words, the head, and what another node's text
// may not do to a line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "vyn/cli/handlers/notif/list.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli {
namespace {

namespace fs = std::filesystem;

struct ListResult {
    int code;
    std::string out;
    std::string err;
};

ListResult list(const fs::path& home, std::optional<std::string> subnet, bool json) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = notif_list_in(home, subnet, json);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, out, ::testing::internal::GetCapturedStderr()};
}

class NotifList : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    fs::path home = dir.path;
    const std::string node = std::string(64, 'c');

    void subnets(std::initializer_list<const char*> names) {
        ASSERT_TRUE(store::subnet_store_update_at(store::subnet_path_in(home), [&](store::SubnetStore& s) {
            for (const char* name : names)
                EXPECT_TRUE(store::subnet_store_create(s, name, store::AccessMode::Open));
            return true;
        }));
    }

    // Inserts a row and returns its id.
    std::string add(const std::string& subnet, const std::string& kind, const std::string& from,
                    const std::string& body) {
        auto db = store::notifs_open(store::notifs_db_path_in(home));
        EXPECT_TRUE(db);
        auto epoch = store::epoch_open_at(store::epoch_path_in(home));
        auto row = store::notif_insert(*db, node, epoch, subnet, kind, from, body, store::NotifScope::Subnet,
                                       std::nullopt, std::nullopt);
        EXPECT_TRUE(row);
        return row ? row->notif_id : std::string();
    }

    void seen(const std::string& id, const std::string& endpoint) {
        auto db = store::notifs_open(store::notifs_db_path_in(home));
        ASSERT_TRUE(store::notif_mark_seen(*db, id, endpoint));
    }
    void dismiss(const std::string& id) {
        auto db = store::notifs_open(store::notifs_db_path_in(home));
        ASSERT_TRUE(store::notif_dismiss(*db, id));
    }
};

// Subnets come in subnet.json's order (not by name), rows oldest first; a
// subnet this node does not hold is listed only when named.
TEST_F(NotifList, TextLinesFollowTheSubnetFileThenTheStore) {
    subnets({"zeta", "alpha"});
    const auto a1 = add("alpha", "agent", "ep-a@n1", "first\r\nsecond line");
    const auto z1 = add("zeta", "consent", "ep-z@n2", "zeta news");
    const auto a2 = add("alpha", "agent", "ep-b@n1", "");
    const auto far = add("far", "agent", "ep-f@n3", "not ours");
    seen(a1, "x");
    seen(a1, "y");
    seen(z1, "x");
    dismiss(z1);

    auto all = list(home, std::nullopt, false);
    EXPECT_EQ(all.code, 0);
    EXPECT_EQ(all.out, z1 + "\tzeta\tdismissed\tep-z@n2\tzeta news\n" +  //
                           a1 + "\talpha\tseen:2\tep-a@n1\tfirst\n" +    //
                           a2 + "\talpha\tfresh\tep-b@n1\t\n");
    EXPECT_EQ(all.err, "NOTIFS:3\n");

    auto named = list(home, "far", false);
    EXPECT_EQ(named.code, 0);
    EXPECT_EQ(named.out, far + "\tfar\tfresh\tep-f@n3\tnot ours\n");
    EXPECT_EQ(named.err, "NOTIFS:1\n");

    auto unknown = list(home, "nowhere", false);
    EXPECT_EQ(unknown.code, 0);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "NOTIFS:0\n");
}

// The JSON view carries the kind, which the text line leaves out, and the
// sender's text unchanged; the text line replaces control characters so the
// sender cannot add a column or drive the terminal.
TEST_F(NotifList, JsonCarriesTheKindAndTextIsMadeSafe) {
    subnets({"lab"});
    const auto id = add("lab", "consent", "evil\tcol", "a\x1b[2Jb\nrest");

    auto text = list(home, std::nullopt, false);
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, id + "\tlab\tfresh\tevil\uFFFDcol\ta\uFFFD[2Jb\n");
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\t'), 4);

    auto json = list(home, std::nullopt, true);
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out, "{\n  \"notifs\": [\n    {\n      \"notif_id\": \"" + id +
                            "\",\n      \"subnet\": \"lab\",\n      \"kind\": \"consent\",\n"
                            "      \"state\": \"fresh\",\n      \"from_id\": \"evil\\tcol\",\n"
                            "      \"head\": \"a\\u001b[2Jb\"\n    }\n  ]\n}\n");
}

TEST_F(NotifList, NothingToShowAndAStoreThatCannotOpen) {
    // No subnet.json: an empty list in both views.
    auto text = list(home, std::nullopt, false);
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "NOTIFS:0\n");
    auto json = list(home, std::nullopt, true);
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.out, "{\n  \"notifs\": []\n}\n");

    // The identity directory is a file: the only failure of the command.
    test_support::TempDir broken;
    std::ofstream(broken.path / "identity") << "not a directory";
    for (bool as_json : {false, true}) {
        auto r = list(broken.path, std::nullopt, as_json);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("NOTIF_STORE_FAIL: ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
}

}  // namespace
}  // namespace vyn::cli
