#include "vyn/store/project/invalidations.hpp"

#include <gtest/gtest.h>

#include "vyn/proto/limits.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "store_test_support.hpp"
#include "vyn/testing/children.hpp"

using namespace vyn::store;
using namespace vyn::store::testing;

namespace {

std::size_t inval_entries_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

}  // namespace

TEST(InvalidationRecords, WrittenFormsAndReadingRules) {
    EXPECT_EQ(inval_scope_encode(InvalScope::global()).value(), R"({"scope":"global"})");
    EXPECT_EQ(inval_scope_encode(InvalScope::endpoint("alpha")).value(),
              R"({"scope":"endpoint","id":"alpha"})");
    EXPECT_EQ(inval_scope_encode(InvalScope::endpoint("alpha", "/w/x")).value(),
              R"({"scope":"endpoint","id":"alpha","cwd":"/w/x"})");
    EXPECT_FALSE(inval_scope_encode(InvalScope::endpoint("\xff")));

    struct Case {
        const char* text;
        std::optional<InvalScope> scope;
    };
    const Case cases[] = {
        {R"({"scope":"global"})", InvalScope::global()},
        {R"({"id":"a","scope":"endpoint","extra":[1],"cwd":"/w"})", InvalScope::endpoint("a", "/w")},
        {R"({"scope":"endpoint","id":"a"})", InvalScope::endpoint("a")},
        {"{}", std::nullopt},
        {R"({"scope":"project"})", std::nullopt},
        {R"({"scope":"endpoint"})", std::nullopt},
        {R"({"scope":"endpoint","id":7})", std::nullopt},
        {R"({"scope":"Global"})", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inval_scope_decode(c.text), c.scope) << c.text;
}

TEST(InvalidationRecords, NamesAreUniquePerProcessAndRecord) {
    // Three decimal numbers without leading zeros, joined by "-", then ".json".
    const auto well_formed = [](const std::string& name) {
        if (!name.ends_with(".json")) return false;
        const std::string stem = name.substr(0, name.size() - 5);
        int numbers = 0;
        std::size_t start = 0;
        for (;;) {
            const auto end = std::min(stem.find('-', start), stem.size());
            const std::string part = stem.substr(start, end - start);
            if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
            if (part.size() > 1 && part.front() == '0') return false;
            ++numbers;
            if (end == stem.size()) break;
            start = end + 1;
        }
        return numbers == 3;
    };
    std::set<std::string> names;
    for (int i = 0; i < 100; ++i) {
        auto name = projinval_file_name();
        EXPECT_TRUE(well_formed(name)) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 100u);
    const auto pid = std::to_string(::getpid());
    EXPECT_NE(projinval_file_name().find("-" + pid + "-"), std::string::npos);
}

TEST(InvalidationDrain, TakesEveryRecordDropsTheBadOnesAndSummarises) {
    TempDir tmp;
    const auto dir = invalidations_dir_under(tmp / "home");
    EXPECT_EQ(dir, tmp / "home" / "index" / "invalidations");
    EXPECT_FALSE(projinval_pending(dir));  // missing
    EXPECT_TRUE(projinval_drain(dir).empty());

    ASSERT_TRUE(projinval_write(dir, InvalScope::endpoint("alpha", "/w/Tool/")));
    ASSERT_TRUE(projinval_write(dir, InvalScope::endpoint("alpha")));
    ASSERT_TRUE(projinval_write(dir, InvalScope::endpoint("beta", "/w/Tool/")));
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(mode_of(e.path()), 0600u);
    // Nothing stays behind where records are made.
    EXPECT_EQ(inval_entries_in(invalidations_staging_dir(dir)), 0u);
    EXPECT_EQ(invalidations_staging_dir(dir), tmp / "home" / "index" / "invalidations.tmp");

    std::ofstream(dir / "junk.json") << "{not json";
    std::ofstream(dir / "empty.json") << "{}";
    std::ofstream(dir / "project.json") << R"({"scope":"project"})";
    // A well-formed record past the bound is spent unread: the global scope never counts.
    std::ofstream(dir / "huge.json") << R"({"scope":"global")"
                                     << std::string(vyn::proto::limits::invalidation_record_bytes, ' ')
                                     << "}";
    std::filesystem::create_directories(dir / "sub");
    EXPECT_TRUE(projinval_pending(dir));

    auto scopes = projinval_drain(dir);
    EXPECT_EQ(scopes.size(), 3u);
    auto summary = projinval_summarize(scopes);
    EXPECT_EQ(summary, (InvalSummary{{"alpha", "beta"}, {"/w/Tool/"}, false}));
    EXPECT_FALSE(inval_summary_is_empty(summary));
    // Every file went, parsed or not; a directory cannot be deleted and stays.
    EXPECT_EQ(inval_entries_in(dir), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
    EXPECT_TRUE(projinval_pending(dir));  // any entry counts, not only records
    std::filesystem::remove(dir / "sub");
    EXPECT_FALSE(projinval_pending(dir));

    EXPECT_TRUE(inval_summary_is_empty(inval_summary_new()));
    EXPECT_TRUE(projinval_summarize({InvalScope::global()}).global);
}

TEST(InvalidationDrain, WritersRacingADrainNeverLoseOrHalfReadARecord) {
    TempDir tmp;
    const auto dir = tmp / "index" / "invalidations";
    constexpr int writers = 4;
    constexpr int per_writer = 150;
    // Long cwds make each record large enough that a reader could meet it half written.
    const std::string long_cwd(3000, 'c');
    auto children = vyn::test_support::fork_children(writers, [&](int w) {
        for (int i = 0; i < per_writer; ++i)
            if (!projinval_write(
                    dir, InvalScope::endpoint("w" + std::to_string(w) + "-" + std::to_string(i), long_cwd)))
                return false;
        return true;
    });
    std::set<std::string> seen;
    std::size_t taken = 0;
    const auto take = [&] {
        for (const auto& s : projinval_drain(dir)) {
            ++taken;
            EXPECT_EQ(s.cwd, long_cwd);
            seen.insert(s.id);
        }
    };
    std::vector<bool> done(children.size(), false);
    bool running = true;
    while (running) {
        take();
        running = false;
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (done[i]) continue;
            int status = 0;
            if (::waitpid(children[i], &status, WNOHANG) == 0) {
                running = true;
                continue;
            }
            done[i] = true;
            EXPECT_EQ(vyn::test_support::exit_code_of(status), 0) << "writer " << i;
        }
    }
    take();
    EXPECT_EQ(taken, static_cast<std::size_t>(writers * per_writer));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(writers * per_writer));
    EXPECT_FALSE(projinval_pending(dir));
}

TEST(InvalidationRecord, BestEffortUnderTheHome) {
    TempDir tmp;
    EnvGuard env;
    env.set("VYN_HOME", (tmp / "home").string());
    projinval_record(InvalScope::global());
    const auto dir = invalidations_dir().value();
    EXPECT_EQ(projinval_summarize(projinval_drain(dir)), (InvalSummary{{}, {}, true}));
    // A home that cannot hold the directory loses the record without a word.
    std::ofstream(tmp / "file") << "x";
    env.set("VYN_HOME", (tmp / "file").string());
    projinval_record(InvalScope::global());
}
