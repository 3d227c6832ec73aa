// The record cache of the brain's scans over real records: what it hands back
// while a record stands, and that every rewrite is read again, even one that
// keeps the size and the modification time of the record it replaces, and one
// that gives the name its whole stamp back within a clock tick.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vyn/store/atomic_write.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/record_cache.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::store::record_cache_test {
namespace {

namespace fs = std::filesystem;

class RecordCacheTest : public ::testing::Test {
  protected:
    fs::path dir(const std::string& id) const { return home_.path / "qavery" / id; }
    // The record is left as it would stand a while after its write (ten
    // seconds old) unless `fresh`.
    void write(const std::string& id, std::string_view status, bool fresh = false) {
        ASSERT_TRUE(create_private_dirs(dir(id)));
        auto record = info_json_new(id, "1", 1, "s-" + id, "agent");
        record.status = std::string(status);
        ASSERT_TRUE(info_write_locked(dir(id), record));
        if (fresh) return;
        const auto old = std::chrono::system_clock::now() - std::chrono::seconds(10);
        ASSERT_TRUE(sys::touch_at(info_json_in(dir(id)),
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(old.time_since_epoch()).count()));
    }
    test_support::TempDir home_;
};

TEST_F(RecordCacheTest, AStandingRecordIsReadOnceAndEveryRewriteIsReadAgain) {
    write("a", "online");
    write("b", "offline");
    RecordCache cache;
    EXPECT_EQ(cache.record(dir("a"))->status, "online");
    EXPECT_TRUE(cache.online(dir("a")));
    EXPECT_FALSE(cache.online(dir("b")));
    const auto first = cache.reads();
    EXPECT_EQ(first, 3u);
    cache.end_pass();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(cache.record(dir("a"))->status, "online");
        EXPECT_TRUE(cache.online(dir("a")));
        EXPECT_FALSE(cache.online(dir("b")));
        cache.end_pass();
    }
    EXPECT_EQ(cache.reads(), first) << "an unchanged record was read again";

    // A rewrite of the same length stamped with the old time: only the new
    // file behind the name tells it apart, and that is enough.
    const auto before = sys::file_stamp(info_json_in(dir("a")));
    ASSERT_TRUE(before);
    write("a", "unbind");  // as long as "online"
    ASSERT_TRUE(sys::touch_at(info_json_in(dir("a")), before->mtime_ns));
    const auto after = sys::file_stamp(info_json_in(dir("a")));
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size, before->size);
    ASSERT_EQ(after->mtime_ns, before->mtime_ns);
    EXPECT_EQ(cache.record(dir("a"))->status, "unbind");
    EXPECT_FALSE(cache.online(dir("a")));

    // A record gone is gone, and comes back when written again.
    fs::remove(info_json_in(dir("b")));
    EXPECT_FALSE(cache.record(dir("b")));
    EXPECT_TRUE(cache.online(dir("b")));  // no record: online, as endpoint_is_online has it
    write("b", "online");
    EXPECT_EQ(cache.record(dir("b"))->status, "online");
}

// Two rename-rewrites of one length within one tick of a coarse clock can
// give the name back its inode and its time: the whole stamp is the old one.
// Here the file is rewritten where it lies and its time put back, which makes
// that stamp every time. A record that young is read again at the next pass;
// once it stands past the tick it is kept again.
TEST_F(RecordCacheTest, ARecordWhoseStampComesBackWithinATickIsReadAgain) {
    write("a", "online", true);
    RecordCache cache;
    EXPECT_EQ(cache.record(dir("a"))->status, "online");
    cache.end_pass();
    const auto before = sys::file_stamp(info_json_in(dir("a")));
    ASSERT_TRUE(before);
    auto text = sys::read_file(info_json_in(dir("a")));
    ASSERT_TRUE(text);
    const auto at = text->find("\"online\"");
    ASSERT_NE(at, std::string::npos);
    text->replace(at, 8, "\"unbind\"");
    ASSERT_TRUE(sys::overwrite_same_size(info_json_in(dir("a")), *text).value_or(false));
    ASSERT_TRUE(sys::touch_at(info_json_in(dir("a")), before->mtime_ns));
    ASSERT_EQ(sys::file_stamp(info_json_in(dir("a"))), before) << "the fixture must give the stamp back";
    EXPECT_EQ(cache.record(dir("a"))->status, "unbind") << "a young record was trusted by its stamp";
    EXPECT_FALSE(cache.online(dir("a")));
    cache.end_pass();

    // Stood past the tick: kept from pass to pass again.
    ASSERT_TRUE(sys::touch_at(info_json_in(dir("a")), before->mtime_ns - 10'000'000'000));
    EXPECT_EQ(cache.record(dir("a"))->status, "unbind");
    cache.end_pass();
    const auto reads = cache.reads();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(cache.record(dir("a"))->status, "unbind");
        cache.end_pass();
    }
    EXPECT_EQ(cache.reads(), reads) << "a settled record was read again";
}

// Within a pass each record is stamped once, by the walk that found it,
// whatever the steps ask of it. A rewrite by this process is seen by the next
// look at once; one by another process (a plain rename here, which the
// process's own count does not see) waits for the next pass.
TEST_F(RecordCacheTest, APassStampsEachRecordOnceAndSeesItsOwnWritesAtOnce) {
    const std::vector<std::string> ids = {"a", "b", "c"};
    for (const auto& id : ids) write(id, "online");
    ASSERT_TRUE(create_private_dirs(home_.path / "qavery" / "bare"));  // no record: not an endpoint
    RecordCache cache;
    const auto root = home_.path / "qavery";
    for (int pass = 0; pass < 2; ++pass) {
        const auto before = cache.stamps();
        EXPECT_EQ(cache.ids_in(root), ids);
        for (const auto& id : ids) {
            EXPECT_EQ(cache.record(dir(id))->status, "online");
            EXPECT_TRUE(cache.online(dir(id)));
            EXPECT_FALSE(cache.unbound(dir(id)));
            EXPECT_EQ(cache.record(dir(id))->status, "online");
        }
        EXPECT_EQ(cache.stamps() - before, ids.size()) << "pass " << pass;
        cache.end_pass();
    }

    (void)cache.ids_in(root);
    // Another process's rewrite in the middle of the pass.
    auto unbound = info_json_new("b", "1", 1, "s-b", "agent");
    unbound.status = "unbound";
    auto text = info_json_text(unbound);
    ASSERT_TRUE(text);
    ASSERT_TRUE(write_atomic(info_json_in(dir("b")), *text));
    EXPECT_EQ(cache.record(dir("b"))->status, "online");
    EXPECT_FALSE(cache.unbound(dir("b")));
    // This process's own write: the next look takes the stamp again.
    write("c", "offline");
    EXPECT_EQ(cache.record(dir("c"))->status, "offline");
    EXPECT_FALSE(cache.online(dir("c")));
    cache.end_pass();

    (void)cache.ids_in(root);
    EXPECT_EQ(cache.record(dir("b"))->status, "unbound");
    EXPECT_TRUE(cache.unbound(dir("b")));
}

}  // namespace
}  // namespace vyn::store::record_cache_test
