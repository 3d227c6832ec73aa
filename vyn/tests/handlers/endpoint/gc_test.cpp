// `vyn endpoint gc`: the report's columns, remedies and closing line on a
// small perch tree, the same tree reaped, the one-line JSON object, the
// unreadable root, and the command through the built binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/cli/handlers/endpoint/gc.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::gc_command_test {
namespace {

namespace fs = std::filesystem;

// The parent directories are made first because an ofstream does not create them: the open would
// fail without an error and the tree would lack the file. The default text is one byte, so a
// planted log or spool is not empty.
void gc_file(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any code under test looks at the file.
    std::ofstream(path, std::ios::binary) << text;
}

// The result is dereferenced without a check, so pass only a verdict that has a remedy. Because
// the expected text comes from the same lookup, the tests pin where a remedy is printed and not
// how it is worded.
std::string remedy_of(store::PerchVerdict verdict) {
    return std::string(*store::verdict_remedy(verdict));
}

// A perch with a record, one holding only a spool (with a nested perch it
// shields), and two pure residues.
class GcTree : public ::testing::Test {
  protected:
    // Must stay declared before root: members are initialised in declaration order and root is
    // built from dir.path.
    test_support::TempDir dir;
    fs::path root = dir.path / "qavery";
    void SetUp() override {
        // An empty JSON object is enough for the directory to count as occupied; the record needs
        // no fields for that.
        gc_file(root / "rec" / "info.json", "{}");
        gc_file(root / "mail" / "spool.db");
        // This directory holds only a log, just as old1 does, but it sits below a parent that is
        // refused for its spool. It is therefore classed as shielded and not as reapable.
        gc_file(root / "mail" / "nested" / "mail-w1" / "log");
        gc_file(root / "old1" / "log");
        gc_file(root / "old2" / "agent.log");
    }
    std::string p(const std::string& rel) const { return (root / rel).string(); }

    // The rows in census order: children before their parent, top level by path.
    std::string rows(const std::string& marker) const {
        using store::PerchVerdict;
        // Each row starts with a seven-character marker field, either blanks or "REAPED ", then
        // two blanks per nesting level. The class pads to 24 characters and the id to 26, each
        // followed by one space: "mail" takes 22 blanks and "rec" 23. The 26-character shielded
        // class overruns its column, so only the single space follows it. A remedy line is
        // indented two further than its row.
        return "         SHIELDED-BY-REFUSED-PARENT mail-w1" + std::string(19, ' ') + " " + p("mail/nested/mail-w1") +
               "\n" + "           remedy: " + remedy_of(PerchVerdict::ShieldedByRefusedParent) + "\n" +
               "       RESIDUE-WITH-SPOOL       mail" + std::string(22, ' ') + " " + p("mail") + "\n" +
               "         remedy: " + remedy_of(PerchVerdict::ResidueWithSpool) + "\n" + marker +
               "RESIDUE-REAPABLE         old1" + std::string(22, ' ') + " " + p("old1") + "\n" + marker +
               "RESIDUE-REAPABLE         old2" + std::string(22, ' ') + " " + p("old2") + "\n" +
               "       OCCUPIED-RECORD          rec" + std::string(23, ' ') + " " + p("rec") + "\n";
    }
    // The five counts add up to the total: 1 + 2 + 1 + 0 + 1 = 5. The nested perch is counted like
    // a top-level one.
    static constexpr std::string_view summary =
        "PERCH-GC SUMMARY: 5 perch dir(s) \u2014 1 occupied, 2 reapable, 1 refused (spool), 0 refused (empty), "
        "1 shielded by a refused parent\n";
};

TEST_F(GcTree, ReportOnlyDeletesNothingAndNamesTheReapableCount) {
    proto::StringSink out, err;
    // The first flag asks for reaping and the second for JSON; both are off here, so this is the
    // plain text report.
    EXPECT_EQ(endpoint_gc_run(root, false, false, out, err), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(), "PERCH-GC root=" + root.string() + "\n" + rows("       ") + std::string(summary) +
                             "PERCH-GC: report only \u2014 nothing was deleted. Pass --reap to remove the 2 "
                             "RESIDUE-REAPABLE dir(s); every other row above is refused permanently and needs "
                             "the manual remedy it names.\n");
    EXPECT_TRUE(fs::exists(root / "old1"));
    EXPECT_TRUE(fs::exists(root / "old2"));
}

TEST_F(GcTree, ReapRemovesOnlyTheResidues) {
    proto::StringSink out, err;
    EXPECT_EQ(endpoint_gc_run(root, true, false, out, err), 0);
    EXPECT_EQ(err.str(), "");
    // The summary still says 2 reapable after the removal, because it counts how directories were
    // classified. Only the row marker and the closing line tell that they are gone.
    EXPECT_EQ(out.str(), "PERCH-GC root=" + root.string() + "\n" + rows("REAPED ") + std::string(summary) +
                             "PERCH-GC: removed 2 dir(s).\n");
    EXPECT_FALSE(fs::exists(root / "old1"));
    EXPECT_FALSE(fs::exists(root / "old2"));
    // The shielded perch has to survive along with its parent, although its own content would
    // otherwise qualify it for removal.
    EXPECT_TRUE(fs::exists(root / "mail" / "nested" / "mail-w1"));
    EXPECT_TRUE(fs::exists(root / "rec"));
}

TEST_F(GcTree, JsonIsOneCompactObjectInKeyOrder) {
    proto::StringSink out, err;
    EXPECT_EQ(endpoint_gc_run(root, true, true, out, err), 0);
    EXPECT_EQ(err.str(), "");
    const std::string& text = out.str();
    ASSERT_TRUE(text.ends_with("}\n"));
    // The first newline must also be the last character, so the whole object can be read as one
    // line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    EXPECT_TRUE(text.starts_with("{\"root\":")) << text;
    // ordered_json keeps the keys in the order they were printed. The default json type sorts them
    // by name, which would make the key order check below meaningless.
    auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"root", "reap", "total", "occupied", "reapable", "refused_with_spool",
                                              "refused_empty", "shielded", "reaped", "entries", "failures"}));
    EXPECT_EQ(doc["root"], root.string());
    EXPECT_EQ(doc["reap"], true);
    // The tree is the one the text report describes, so these counts must agree with its summary
    // line.
    EXPECT_EQ(doc["total"], 5);
    EXPECT_EQ(doc["occupied"], 1);
    EXPECT_EQ(doc["reapable"], 2);
    EXPECT_EQ(doc["refused_with_spool"], 1);
    EXPECT_EQ(doc["refused_empty"], 0);
    EXPECT_EQ(doc["shielded"], 1);
    EXPECT_EQ(doc["reaped"], 2);
    ASSERT_EQ(doc["entries"].size(), 5u);
    // Entries follow the census order of the text rows: 0 is the nested mail-w1, 1 is mail, 2 is
    // old1, 3 is old2 and 4 is rec. The indexes used here depend on that order.
    EXPECT_EQ(doc["entries"][1]["class"], "RESIDUE-WITH-SPOOL");
    EXPECT_EQ(doc["entries"][1]["remedy"], remedy_of(store::PerchVerdict::ResidueWithSpool));
    EXPECT_EQ(doc["entries"][2]["id"], "old1");
    EXPECT_EQ(doc["entries"][2]["reaped"], true);
    EXPECT_TRUE(doc["entries"][2]["remedy"].is_null());
    EXPECT_EQ(doc["entries"][0]["depth"], 1);
    // With no failures the value is an empty array and not null, so a reader can loop over it
    // without a special case.
    EXPECT_EQ(doc["failures"], nlohmann::ordered_json::array());
}

TEST(GcRoot, AnUnreadableRootIsRefusedAndAMissingOneIsEmpty) {
    test_support::TempDir dir;
    // A regular file stands where the root directory should be, so the path exists but cannot be
    // listed. That must not be mistaken for an empty tree.
    gc_file(dir.path / "not-a-dir");
    proto::StringSink out, err;
    // Reaping is requested, yet the run ends with 1 and prints nothing on the normal output: no
    // heading and no summary of zeros that could pass for a result.
    EXPECT_EQ(endpoint_gc_run(dir.path / "not-a-dir", true, false, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "PERCH-GC: the perch tree root could not be read (" + (dir.path / "not-a-dir").string() +
                             ") \u2014 nothing was classified and nothing was removed.\n");

    // A node that never had an endpoint has no tree yet: nothing to classify.
    proto::StringSink out2, err2;
    const fs::path missing = dir.path / "qavery";
    EXPECT_EQ(endpoint_gc_run(missing, false, false, out2, err2), 0);
    EXPECT_EQ(err2.str(), "");
    EXPECT_EQ(out2.str(), "PERCH-GC root=" + missing.string() +
                              "\nPERCH-GC SUMMARY: 0 perch dir(s) \u2014 0 occupied, 0 reapable, 0 refused (spool), 0 "
                              "refused (empty), 0 shielded by a refused parent\n"
                              "PERCH-GC: report only \u2014 nothing was deleted, and nothing qualifies for removal.\n");
    EXPECT_FALSE(fs::exists(missing)) << "a report creates nothing";
}

TEST(GcRoot, DeepRowsIndentTheirRemedyAndLongValuesPushTheNextColumn) {
    test_support::TempDir dir;
    const fs::path root = dir.path / "qavery";
    gc_file(root / "top" / "spool.db");
    // The id is 4 + 30 = 34 characters, longer than the 26 its column pads to, so the path is
    // pushed right after one space and the id is not cut.
    const std::string long_id = "top-" + std::string(30, 'w');
    gc_file(root / "top" / "nested" / "top-w1" / "nested" / long_id / "log");
    const auto census = store::perch_census_run(root, false);
    const std::string report = render_perch_gc_report(census, false);
    // This perch is two levels down, so its row starts after 7 + 2 * 2 = 11 blanks and its remedy
    // after 13.
    const std::string deep_row = "           SHIELDED-BY-REFUSED-PARENT " + long_id + " ";
    // The leading newline pins the indent exactly; without it a row with more blanks in front
    // would match as well.
    EXPECT_NE(report.find("\n" + deep_row), std::string::npos) << report;
    EXPECT_NE(report.find("\n             remedy: would qualify"), std::string::npos) << report;
}

TEST(GcCommand, RunsOnTheHomeTreeThroughTheBinary) {
    test::BinaryHome h;
    // The root is not passed on the command line: the binary works on "qavery" below the home
    // directory. On a fresh home the scan finds nothing and still succeeds.
    auto fresh = test::run_vyn({"--json", "endpoint", "gc"});
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    auto doc = nlohmann::ordered_json::parse(fresh.out);
    EXPECT_EQ(doc["total"], 0);
    EXPECT_EQ(doc["reap"], false);

    gc_file(h.home() / "qavery" / "left" / "log");
    auto reaped = test::run_vyn({"endpoint", "gc", "--reap"});
    EXPECT_EQ(reaped.exit_code, 0) << reaped.err;
    EXPECT_TRUE(reaped.out.ends_with("PERCH-GC: removed 1 dir(s).\n")) << reaped.out;
    EXPECT_FALSE(fs::exists(h.home() / "qavery" / "left"));

    // A record that names its process is indexed under the root's ".owners",
    // which is no endpoint directory: it is neither listed nor reaped.
    const auto live = h.home() / "qavery" / "live";
    fs::create_directories(live);
    // The record carries this test's own process id, which belongs to a running process. Writing
    // it also brings the ".owners" index into being, which the next assertion relies on.
    ASSERT_TRUE(store::info_write_locked(
        live, store::info_json_new("live", "2026-01-01T00:00:00Z", static_cast<std::uint32_t>(::getpid()), "s1",
                                   "online")));
    ASSERT_TRUE(fs::is_directory(h.home() / "qavery" / ".owners"));
    auto listed = test::run_vyn({"--json", "endpoint", "gc", "--reap"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    auto after = nlohmann::ordered_json::parse(listed.out);
    // Only "live" is counted. "left" went in the earlier reap, and a total of 2 would mean that
    // ".owners" had been taken for a perch.
    EXPECT_EQ(after["total"], 1) << listed.out;
    EXPECT_EQ(after["reaped"], 0) << listed.out;
    EXPECT_TRUE(fs::is_directory(h.home() / "qavery" / ".owners"));
}

}  // namespace
}  // namespace vyn::cli::gc_command_test
