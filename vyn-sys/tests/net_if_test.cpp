// The machine's interfaces and the connect probe: what the peer network
// reads of the machine to choose and advertise its addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "temp_dir.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/net_if.hpp"
#include "vyn/sys/tcp_loopback.hpp"
#include "vyn/sys/tcp_probe.hpp"

namespace vyn::sys {
namespace {

using namespace std::chrono_literals;

TEST(NetIf, InterfacesNameTheLoopbackAddress) {
    auto list = interface_addrs();
    ASSERT_TRUE(list) << list.error().message();
    auto lo = std::find_if(list->begin(), list->end(),
                           [](const InterfaceAddr& a) { return a.addr == SocketAddr::v4(127, 0, 0, 1, 0); });
    ASSERT_NE(lo, list->end());
    EXPECT_TRUE(lo->loopback);
    EXPECT_TRUE(lo->up);
    EXPECT_NE(lo->index, 0u);
    EXPECT_FALSE(lo->name.empty());
    EXPECT_TRUE(is_link_local_v6(*parse_socket_addr("[fe80::1]:0")));
    EXPECT_TRUE(is_link_local_v6(*parse_socket_addr("[febf::1]:0")));
    EXPECT_FALSE(is_link_local_v6(*parse_socket_addr("[fec0::1]:0")));
    EXPECT_FALSE(is_link_local_v6(*parse_socket_addr("[::1]:0")));
}

TEST(NetIf, AddressWatchOpensAndHasNothingQueuedAtFirst) {
    auto watch = addr_change_watch();
    ASSERT_TRUE(watch) << watch.error().message();
    auto drained = addr_change_drain(watch->get());
    ASSERT_TRUE(drained) << drained.error().message();
    EXPECT_FALSE(*drained);
}

TEST(TcpProbe, ConnectsToAListenerAndReportsAClosedPort) {
    auto listener = tcp_listen_loopback();
    ASSERT_TRUE(listener);
    const auto open = *tcp_local_addr(listener->get());
    EXPECT_TRUE(tcp_connect_probe(open, 1500ms));

    // A port nobody listens on: the one a closed listener had.
    SocketAddr closed;
    {
        auto l = tcp_listen_loopback();
        ASSERT_TRUE(l);
        closed = *tcp_local_addr(l->get());
    }
    auto refused = tcp_connect_probe(closed, 1500ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::connection_refused);
}

TEST(File, BoundedReadRefusesPastTheBoundAfterOneMoreByte) {
    testing::TempDir dir;
    const auto path = dir / "f";
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{9000}}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(write_file(path, std::string(size, 'x'), 0600));
        auto got = read_file_bounded(path, 4096);
        if (size <= 4096) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->size(), size);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), std::errc::file_too_large);
        }
    }
    EXPECT_EQ(read_file_bounded(dir / "missing", 10).error(), std::errc::no_such_file_or_directory);

    // A file whose size the kernel reports as 0 is still read to its end, and bounded.
    auto status = read_file_bounded("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_NE(status->find("Pid:"), std::string::npos);
    EXPECT_EQ(read_file_bounded("/proc/self/status", 10).error(), std::errc::file_too_large);
}

}  // namespace
}  // namespace vyn::sys
