// Transfer progress files: the sanitised name that keeps every id inside the
// directory, and whole replacement per transfer and direction.
#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "vyn/store/xfer/xfer_progress.hpp"

namespace vyn::store {
namespace {

using testing::names_in;
using testing::slurp;
using testing::TempDir;

TEST(XferProgress, IdsAreSanitisedCharacterByCharacter) {
    struct Case {
        const char* id;
        const char* name;
    } cases[] = {
        {"abc-XYZ_019", "abc-XYZ_019"},
        {"../etc/passwd", "___etc_passwd"},
        {"a\\b c:d.e", "a_b_c_d_e"},
        {"d\u00e9j\u00e0-\u4e2d", "d_j_-_"},  // one "_" per character, not per byte
        {"bad\xff\xfe", "bad__"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(xfer_id_sanitise(c.id), c.name);
    }
    EXPECT_EQ(xfer_file_name("x/y.z", XferDirection::Send), "x_y_z.send.json");
}

TEST(XferProgress, EachTransferAndDirectionIsOneFileReplacedWhole) {
    TempDir tmp;
    const Path dir = tmp / "home/transfers";
    XferProgress p{"sub/dir.part", "files/a.bin", 0, 1234, "active"};
    ASSERT_TRUE(xfer_progress_write(dir, XferDirection::Recv, p));
    EXPECT_EQ(testing::mode_of(dir), 0700u);
    p.bytes_done = 1234;
    p.state = "done";
    ASSERT_TRUE(xfer_progress_write(dir, XferDirection::Recv, p));
    ASSERT_TRUE(xfer_progress_write(dir, XferDirection::Send, p));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"sub_dir_part.recv.json", "sub_dir_part.send.json"}));
    EXPECT_EQ(
        slurp(dir / "sub_dir_part.recv.json"),
        R"({"xfer_id":"sub/dir.part","path":"files/a.bin","bytes_done":1234,"bytes_total":1234,"state":"done"})");
    EXPECT_EQ(testing::mode_of(dir / "sub_dir_part.recv.json"), 0600u);

    // Text that cannot be written as JSON fails and leaves the record as it was.
    p.path = "bad\xff";
    auto failed = xfer_progress_write(dir, XferDirection::Recv, p);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(std::errc::illegal_byte_sequence));
    EXPECT_NE(slurp(dir / "sub_dir_part.recv.json").find("\"done\""), std::string::npos);
}

}  // namespace
}  // namespace vyn::store
