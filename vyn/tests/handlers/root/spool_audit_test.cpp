// `vyn spool-audit`: the text rows, and the command through the built binary
// in a temporary home (JSON rows, the global --json leaving the text view,
// the id rule before any path, and an endpoint without a spool).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/cli/handlers/root/spool_audit.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/spool_maintenance.hpp"

namespace vyn::cli::spool_audit_test {

namespace fs = std::filesystem;
using store::SpoolAuditRow;

TEST(SpoolAuditText, RowsShowTheirTakerOrDashes) {
    std::vector<SpoolAuditRow> rows{
        {1, "alice", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {2, "", true, "hook-poll", "s-1", 4242u, 1700000000123u},
        {3, "bob", true, "relay-backlog", std::nullopt, std::nullopt, 5u},
        {4, "bob", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(spool_audit_text("ep", rows),
              "spool audit for ep — 4 row(s)\n"
              "  #1 from=alice pending\n"
              "  #2 from=- taken by hook-poll sid=s-1 pid=4242 at=1700000000123\n"
              "  #3 from=bob taken by relay-backlog sid=- pid=- at=5\n"
              "  #4 from=bob taken by ? sid=- pid=- at=-\n");
    EXPECT_EQ(spool_audit_text("ep", {}), "spool audit for ep — 0 row(s)\n");
    EXPECT_EQ(audit_pid_text(0u), "0");
    EXPECT_EQ(audit_time_text(std::nullopt), "-");
}

TEST(SpoolAuditCommand, ListsTheSpoolAsJsonOrText) {
    test::BinaryHome h;
    ASSERT_EQ(test::run_vyn({"ready", "bob", "--once"}).exit_code, 0);
    const std::string hi = "hi\n";
    for (int i = 0; i < 2; ++i) {
        auto sent = test::run_vyn_input({"send", "bob", "--from", "alice"}, &hi);
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
    }

    auto json = test::run_vyn({"spool-audit", "bob", "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    auto doc = proto::Json::parse(json.out);
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), 2u);
    const std::vector<std::string> keys{"id",        "from",      "delivered",  "taken_leg",
                                        "taken_sid", "taken_pid", "taken_at_ms"};
    for (const auto& row : doc) {
        std::vector<std::string> seen;
        for (const auto& [k, v] : row.items())
            seen.push_back(k);
        EXPECT_EQ(seen, keys);
        EXPECT_EQ(row["from"], "alice");
        EXPECT_EQ(row["delivered"], false);
        EXPECT_TRUE(row["taken_leg"].is_null());
    }
    EXPECT_LT(doc[0]["id"].get<std::int64_t>(), doc[1]["id"].get<std::int64_t>());
    EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"id\": ")) << json.out;
    EXPECT_TRUE(json.out.ends_with("\n  }\n]\n")) << json.out;

    // The global --json is not the command's own: the text view stays.
    auto text = test::run_vyn({"--json", "spool-audit", "bob"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out,
              "spool audit for bob — 2 row(s)\n"
              "  #1 from=alice pending\n"
              "  #2 from=alice pending\n");
}

TEST(SpoolAuditCommand, RefusesABadIdAndCreatesNothingForAnEmptyEndpoint) {
    test::BinaryHome h;
    for (const std::string id : {"../x", "a/b", "", "a.b"}) {
        auto bad = test::run_vyn({"spool-audit", id, "--json"});
        EXPECT_EQ(bad.exit_code, 1) << id;
        EXPECT_EQ(bad.out, "") << id;
        EXPECT_TRUE(bad.err.starts_with("SPOOL_AUDIT_FAIL:" + id + ": endpoint id ")) << bad.err;
    }
    EXPECT_FALSE(fs::exists(h.home() / "qavery" / "x"));

    auto json = test::run_vyn({"spool-audit", "nobody", "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, "[]\n");
    auto text = test::run_vyn({"spool-audit", "nobody"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, "spool audit for nobody — 0 row(s)\n");
    EXPECT_FALSE(fs::exists(h.home() / "qavery" / "nobody"));
}

}  // namespace vyn::cli::spool_audit_test
