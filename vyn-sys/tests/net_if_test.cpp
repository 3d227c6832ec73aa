// The machine's interfaces and the connect probe: what the peer network
// reads of the machine to choose and advertise its addresses.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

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
    // Interface entries carry no real port, so the address to match is built with port 0.
    auto lo = std::find_if(list->begin(), list->end(),
                           [](const InterfaceAddr& a) { return a.addr == SocketAddr::v4(127, 0, 0, 1, 0); });
    ASSERT_NE(lo, list->end());
    EXPECT_TRUE(lo->loopback);
    EXPECT_TRUE(lo->up);
    // Linux numbers interfaces from 1; 0 stands for no interface.
    EXPECT_NE(lo->index, 0u);
    EXPECT_FALSE(lo->name.empty());
    // Link-local is fe80::/10: ten fixed bits, so the first group runs from fe80 to febf. Both
    // ends are tried, then fec0, the first value past the range, and loopback.
    EXPECT_TRUE(is_link_local_v6(*parse_socket_addr("[fe80::1]:0")));
    EXPECT_TRUE(is_link_local_v6(*parse_socket_addr("[febf::1]:0")));
    EXPECT_FALSE(is_link_local_v6(*parse_socket_addr("[fec0::1]:0")));
    EXPECT_FALSE(is_link_local_v6(*parse_socket_addr("[::1]:0")));
}

TEST(NetIf, AddressWatchOpensAndHasNothingQueuedAtFirst) {
    auto watch = addr_change_watch();
    ASSERT_TRUE(watch) << watch.error().message();
    // Draining an idle watch has to come back with false, which is a success with nothing queued,
    // and not with an error.
    auto drained = addr_change_drain(watch->get());
    ASSERT_TRUE(drained) << drained.error().message();
    EXPECT_FALSE(*drained);
}

bool holds(const std::vector<InterfaceAddr>& list, const SocketAddr& addr) {
    return std::any_of(list.begin(), list.end(), [&](const InterfaceAddr& a) { return a.addr == addr; });
}

// The cached list is the list, and an address that comes after a read is in
// the next one: in a network namespace of its own, whose loopback interface
// holds no address until it is brought up.
TEST(NetIf, CachedAddressesFollowAnInterfaceThatComesUp) {
    // The thread reports through these strings, read after the join. A GTEST_SKIP or ASSERT inside
    // the lambda would return from the lambda alone and let the test go on.
    std::string skipped, failed;
    // unshare moves just the calling thread into the new namespace, so the work gets a thread of
    // its own and the test's main thread keeps the machine's interfaces.
    std::thread in_own_namespace([&] {
        // Making a namespace takes a privilege that ordinary users often lack, so a refusal skips
        // the test.
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = std::string("no network namespace of its own: ") + std::strerror(errno);
            return;
        }
        // Built after unshare, because a socket belongs to the namespace in which it was created.
        InterfaceAddrCache cache;
        const auto loopback = SocketAddr::v4(127, 0, 0, 1, 0);
        auto before = cache.read();
        if (!before) {
            failed = "first read: " + before.error().message();
            return;
        }
        if (holds(*before, loopback)) failed = "127.0.0.1 before the interface came up";
        auto again = cache.read();
        if (!again || again->size() != before->size()) failed = "a second read with nothing changed differs";

        // The socket carries no traffic; it is the handle through which ioctl reaches the
        // interfaces of this namespace.
        Fd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq req{};
        // req is zeroed and the copy stops one byte short, so the name stays null-terminated.
        std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
        if (!ctl || ::ioctl(ctl.get(), SIOCGIFFLAGS, &req) != 0) {
            failed = std::string("reading lo's flags: ") + std::strerror(errno);
            return;
        }
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        if (::ioctl(ctl.get(), SIOCSIFFLAGS, &req) != 0) {
            failed = std::string("bringing lo up: ") + std::strerror(errno);
            return;
        }
        auto after = cache.read();
        if (!after)
            failed = "read after the change: " + after.error().message();
        else if (!holds(*after, loopback))
            failed = "the cached list missed the address the interface brought";
        auto fresh = interface_addrs();
        if (fresh && after && fresh->size() != after->size()) failed = "the cached list is not the fresh one";
    });
    in_own_namespace.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_EQ(failed, "");
}

TEST(TcpProbe, ConnectsToAListenerAndReportsAClosedPort) {
    auto listener = tcp_listen_loopback();
    ASSERT_TRUE(listener);
    // The test picks no port itself; it asks the socket which one it was given.
    const auto open = *tcp_local_addr(listener->get());
    EXPECT_TRUE(tcp_connect_probe(open, 1500ms));

    // A port nobody listens on: the one a closed listener had.
    SocketAddr closed;
    {
        // The listener closes at the end of this block, leaving an address that was valid a moment
        // ago and now has nobody behind it.
        auto l = tcp_listen_loopback();
        ASSERT_TRUE(l);
        closed = *tcp_local_addr(l->get());
    }
    auto refused = tcp_connect_probe(closed, 1500ms);
    ASSERT_FALSE(refused);
    // A closed loopback port answers with a refusal, so the probe must report that and not run
    // into its limit.
    EXPECT_EQ(refused.error(), std::errc::connection_refused);
}

TEST(File, BoundedReadRefusesPastTheBoundAfterOneMoreByte) {
    testing::TempDir dir;
    const auto path = dir / "f";
    // Sizes around the bound of 4096: empty, one byte, one below, exactly on it, which still
    // passes, and 9000, well past it.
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
    // Comparing the reported size of 0 with the bound would let this file through, so the bound
    // has to hold for the bytes actually read.
    EXPECT_EQ(read_file_bounded("/proc/self/status", 10).error(), std::errc::file_too_large);
}

}  // namespace
}  // namespace vyn::sys
