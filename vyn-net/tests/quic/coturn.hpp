#pragma once
// coturn started by a test on 127.0.0.1 with one long-term account, relaying
// to loopback peers only; killed when the test ends.

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/sys/spawn.hpp"
#include "vyn/sys/udp_socket.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net::quic::testing {

inline constexpr const char* test_user = "vyn-test";
inline constexpr const char* test_password = "relay-test-password";
inline constexpr const char* test_realm = "vyn.test";

inline std::uint16_t free_udp_port() {
    auto s = sys::UdpSocket::bind(sys::SocketAddr::v4(127, 0, 0, 1, 0));
    return s ? s->local_addr()->port : 0;
}

// coturn on 127.0.0.1 with one long-term account, relaying to loopback peers.
struct Coturn {
    test_support::TempDir dir;
    sys::ChildProcess process;
    sys::SocketAddr addr;

    Coturn() : addr(sys::SocketAddr::v4(127, 0, 0, 1, free_udp_port())) { start(); }
    // Starts it again on the same port (after stop()).
    void start() {
        const auto conf = dir.path / "turn.conf";
        {
            // Owner-only before the account is written into it.
            std::ofstream out(conf);
            std::filesystem::permissions(
                conf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            out << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << addr.port
                << "\nlt-cred-mech\nuser=" << test_user << ":" << test_password << "\nrealm=" << test_realm
                << "\nuserdb=" << (dir.path / "turndb").string()
                << "\npidfile=" << (dir.path / "turn.pid").string()
                << "\nlog-file=" << (dir.path / "turn.log").string()
                << "\nno-cli\nno-tls\nno-dtls\nno-tcp\nno-tcp-relay\nallow-loopback-peers\nno-multicast-peers"
                   "\nno-software-attribute\nsimple-log\n";
        }
        auto child = sys::spawn_child(sys::SpawnSpec{.program = "turnserver", .args = {"-c", conf.string()}});
        if (child) process = std::move(*child);
    }
    void stop() {
        if (process.valid() && !process.await_end(0)) {
            process.kill();
            (void)process.wait_timeout(5'000);
        }
    }
    ~Coturn() { stop(); }
};

}  // namespace vyn::net::quic::testing
