// The record cache of the brain's scans over real records: what it hands back
// while a record stands, and that every rewrite is read again, even one that
// keeps the size and the modification time of the record it replaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
    void write(const std::string& id, std::string_view status) {
        ASSERT_TRUE(create_private_dirs(dir(id)));
        auto record = info_json_new(id, "1", 1, "s-" + id, "agent");
        record.status = std::string(status);
        ASSERT_TRUE(info_write_locked(dir(id), record));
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

}  // namespace
}  // namespace vyn::store::record_cache_test
