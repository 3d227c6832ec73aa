/*
 * Checks the text form of a port in both directions: net_port_parse against a table of exact
 * texts, then net_port_write and net_port_read on a real file in a temporary directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "store_test_support.hpp"
#include "vyn/store/net_port.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;

TEST(NetPort, OnlyOnePortLineReadsAsAPort) {
    const struct {
        // A std::string rather than a C string, because the last case is three bytes, '8', '0' and
        // a NUL, and a C string would end at "80".
        std::string text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"41641\n", 41641}, {"41641", 41641}, {"1\n", 1},      {"65535\n", 65535}, {"0\n", std::nullopt},
        {"65536\n", std::nullopt}, {"", std::nullopt},      {"\n", std::nullopt}, {" 80\n", std::nullopt},
        {"80 \n", std::nullopt},   {"+80\n", std::nullopt}, {"-1\n", std::nullopt}, {"8o\n", std::nullopt},
        {"80\n\n", std::nullopt},  {"123456\n", std::nullopt}, {std::string("80\0", 3), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net_port_parse(c.text), c.port) << '"' << c.text << '"';
}

TEST(NetPort, WrittenOwnerOnlyAndReadBackAndALongFileIsNoPort) {
    TempDir tmp;
    const auto path = net_port_path_in(tmp.path());
    EXPECT_EQ(net_port_read(path), std::nullopt) << "no file, no port";
    ASSERT_TRUE(net_port_write(path, 50123));
    EXPECT_EQ(slurp(path), "50123\n");
    EXPECT_EQ(testing::mode_of(path), 0600u);
    EXPECT_EQ(net_port_read(path), 50123);
    // Opening the stream truncates the file, so 4096 sevens replace the good line; they must not
    // be read as a port cut from their first digits.
    std::ofstream(path) << std::string(4096, '7');
    EXPECT_EQ(net_port_read(path), std::nullopt);
}

}  // namespace
}  // namespace vyn::store
