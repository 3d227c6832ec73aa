#pragma once
// A private runtime directory per test, and a connected client/server pair in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::testing {

using namespace vyn::wire;

class TempRuntime {
  public:
    const std::filesystem::path& dir() const { return dir_.path; }

  private:
    vyn::test_support::TempDir dir_;
    vyn::test_support::ScopedEnv env_{"XDG_RUNTIME_DIR", dir_.path.c_str()};
};

struct Pair {
    Stream client;
    Stream server;
};

// Listens on `name`, connects once, and returns both ends.
inline Pair connected_pair(std::string_view name = "vyn-daemon-test-0000000000000000.sock") {
    auto listener = wire::transport_listen(name);
    if (!listener) throw std::runtime_error(listener.error().text());
    std::optional<std::expected<wire::Stream, wire::IoError>> accepted;
    std::thread acceptor([&] { accepted = listener->accept(); });
    auto client = wire::transport_connect(name);
    acceptor.join();
    if (!client) throw std::runtime_error(client.error().text());
    if (!*accepted) throw std::runtime_error(accepted->error().text());
    return Pair{std::move(*client), std::move(**accepted)};
}

// The next frame's body as sent, for checks of the exact bytes (a frame read
// through `read_frame` no longer shows its key order).
inline std::string read_raw_frame(const StreamEnd& from) {
    auto exact = [&](std::size_t n) {
        std::string out(n, '\0');
        std::size_t done = 0;
        while (done < n) {
            auto got = from.socket().read_some(std::as_writable_bytes(std::span(out.data() + done, n - done)),
                                               std::chrono::steady_clock::now() + std::chrono::seconds(10));
            if (!got || *got == 0) throw std::runtime_error("short frame");
            done += *got;
        }
        return out;
    };
    std::string head = exact(4);
    std::size_t n = 0;
    for (char c : head)
        n = n << 8 | static_cast<unsigned char>(c);
    return exact(n);
}

}  // namespace vyn::testing
