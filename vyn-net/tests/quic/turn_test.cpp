// The TURN client against a real relay server (coturn, started by the test on
// loopback with a test account), and against a stand-in that answers what a
// broken or hostile server would.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "coturn.hpp"
#include "vyn/net/quic/turn.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/sys/udp_socket.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net::quic::turn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vyn::net::quic::testing;

// A client socket that talks to one server.
struct Wire {
    sys::UdpSocket sock;
    sys::SocketAddr server;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(proto::limits::turn_message_bytes);

    explicit Wire(sys::SocketAddr to)
        : sock(*sys::UdpSocket::bind(sys::SocketAddr::v4(127, 0, 0, 1, 0))), server(to) {
        (void)sock.set_read_timeout(300ms);
    }
    void send(const Bytes& b) { ASSERT_TRUE(sock.send_to(server, b).has_value()); }
    // The next event from the server other than a retry, which is sent on.
    Event next(Client& c) {
        for (int i = 0; i < 10; ++i) {
            auto n = sock.receive_from(server, buf);
            if (!n) return Event{};
            auto e = c.on_datagram({buf.data(), *n});
            if (e.kind == Event::Kind::Send) {
                send(e.out);
                continue;
            }
            if (e.kind != Event::Kind::None) return e;
        }
        return Event{};
    }
};

// Allocates, asking again while the server is still starting.
Event allocate(Wire& w, Client& c) {
    for (int i = 0; i < 50; ++i) {
        w.send(c.allocate());
        auto e = w.next(c);
        if (e.kind != Event::Kind::None) return e;
    }
    return Event{};
}

TEST(TurnRelay, AllocatesAndCarriesDatagramsBothWaysThroughARealServer) {
    Coturn server;
    ASSERT_TRUE(server.process.valid()) << "turnserver did not start";
    Wire w(server.addr);
    Client client({test_user, test_password});

    auto got = allocate(w, client);
    ASSERT_EQ(got.kind, Event::Kind::Allocated) << got.error;
    EXPECT_TRUE(client.allocated());
    EXPECT_TRUE(got.relayed.is_loopback());
    EXPECT_NE(got.relayed.port, server.addr.port);
    EXPECT_EQ(got.mapped, *w.sock.local_addr()) << "the server names the address it saw us at";
    EXPECT_GT(got.lifetime, 0u);
    const auto relayed = got.relayed;

    auto peer = *sys::UdpSocket::bind(sys::SocketAddr::v4(127, 0, 0, 1, 0));
    (void)peer.set_read_timeout(2s);
    const auto peer_addr = *peer.local_addr();
    std::vector<std::uint8_t> pbuf(2048);

    // The server drops what an address without a permission sends. The stranger
    // sits on another loopback address, since a permission covers a whole address,
    // and sends both before and after the peer's permission: the server may read
    // its relay socket after the permission request, so only an address that is
    // never permitted shows the drop whatever the order.
    auto stranger = *sys::UdpSocket::bind(sys::SocketAddr::v4(127, 0, 0, 2, 0));
    const std::vector<std::uint8_t> stray{9, 9, 9};
    ASSERT_TRUE(stranger.send_to(relayed, stray));
    w.send(client.create_permission(peer_addr));
    got = w.next(client);
    ASSERT_EQ(got.kind, Event::Kind::Permitted);
    EXPECT_EQ(got.peer, peer_addr);
    ASSERT_TRUE(stranger.send_to(relayed, stray));

    // With it, the peer's datagram arrives as a Data indication, unchanged.
    const std::vector<std::uint8_t> hello{0xC3, 0, 0, 0, 1, 2, 3, 4, 5};
    ASSERT_TRUE(peer.send_to(relayed, hello));
    got = w.next(client);
    ASSERT_EQ(got.kind, Event::Kind::Data);
    EXPECT_EQ(got.peer, peer_addr);
    EXPECT_EQ(got.data, hello) << "the first datagram the client sees is the permitted one";

    // Our Send indication reaches the peer from the relayed address.
    const std::vector<std::uint8_t> back{0x40, 1, 2, 3, 4, 5, 6};
    w.send(client.wrap(peer_addr, back));
    auto from = peer.receive(pbuf);
    ASSERT_TRUE(from.has_value());
    EXPECT_EQ(from->from, relayed);
    EXPECT_EQ(std::vector<std::uint8_t>(pbuf.begin(), pbuf.begin() + from->size), back);

    // On a channel both ways carry ChannelData, an odd length included.
    auto bind = client.channel_bind(peer_addr);
    ASSERT_TRUE(bind);
    w.send(*bind);
    got = w.next(client);
    ASSERT_EQ(got.kind, Event::Kind::Bound);
    ASSERT_EQ(client.channel_of(peer_addr), got.channel);
    const std::vector<std::uint8_t> odd(1201, 0x5A);
    ASSERT_TRUE(peer.send_to(relayed, odd));
    got = w.next(client);
    ASSERT_EQ(got.kind, Event::Kind::Data);
    EXPECT_EQ(got.data, odd);
    const auto framed = client.wrap(peer_addr, odd);
    EXPECT_TRUE(is_channel_data(framed));
    w.send(framed);
    from = peer.receive(pbuf);
    ASSERT_TRUE(from.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(pbuf.begin(), pbuf.begin() + from->size), odd);

    w.send(client.refresh(300));
    got = w.next(client);
    ASSERT_EQ(got.kind, Event::Kind::Refreshed);
    EXPECT_GT(got.lifetime, 0u);
    w.send(client.refresh(0));
    got = w.next(client);
    ASSERT_EQ(got.kind, Event::Kind::Refreshed);
    EXPECT_EQ(got.lifetime, 0u);
    EXPECT_FALSE(client.allocated());
}

TEST(TurnRelay, OnlyAnAddressAPeerCanSendToIsTakenAsWhereTheServerSawUs) {
    const auto relayed = sys::SocketAddr::v4(198, 18, 0, 10, 49152);
    auto v6 = sys::SocketAddr::v4(0, 0, 0, 0, 4000);
    v6.family = sys::SocketAddr::Family::V6;
    v6.ip[15] = 1;  // ::1
    const struct {
        const char* what;
        sys::SocketAddr mapped;
        bool taken;
    } cases[] = {
        {"a public address", sys::SocketAddr::v4(198, 18, 0, 2, 40000), true},
        {"no address named (left as constructed)", sys::SocketAddr{}, false},
        {"a zero port", sys::SocketAddr::v4(198, 18, 0, 2, 0), false},
        {"the unspecified address", sys::SocketAddr::v4(0, 0, 0, 0, 40000), false},
        {"another family than the relayed address", v6, false},
    };
    for (const auto& c : cases) {
        Event e;
        e.kind = Event::Kind::Allocated;
        e.relayed = relayed;
        e.mapped = c.mapped;
        const auto got = reflexive_addr(e);
        EXPECT_EQ(got.has_value(), c.taken) << c.what;
        if (got) {
            EXPECT_EQ(*got, c.mapped) << c.what;
        }
    }
}

TEST(TurnRelay, AWrongPasswordFailsOnceAndSaysSoWithoutThePassword) {
    Coturn server;
    ASSERT_TRUE(server.process.valid());
    Wire w(server.addr);
    Client client({test_user, "not-the-password"});
    auto got = allocate(w, client);
    ASSERT_EQ(got.kind, Event::Kind::Failed);
    EXPECT_EQ(got.error, "the relay refused the credentials (401)");
    EXPECT_FALSE(client.allocated());
}

// A restart on the same port behind the same NAT mapping: the server still
// holds the last run's allocation for this address and answers every Allocate
// "437 Allocation Mismatch" until it runs out. The new run gives it back and
// has an allocation of its own within seconds.
TEST(TurnRelay, AnAllocationTheLastRunLeftOnTheSameAddressIsGivenBackAndMadeAfresh) {
    Coturn server;
    ASSERT_TRUE(server.process.valid());
    Wire w(server.addr);
    {
        Client last({test_user, test_password});
        ASSERT_EQ(allocate(w, last).kind, Event::Kind::Allocated);
    }
    Client client({test_user, test_password});
    w.send(client.allocate());
    std::vector<Event::Kind> seen;
    Event got;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 20s) {
        got = w.next(client);
        if (got.kind == Event::Kind::Stale) {
            seen.push_back(got.kind);
            auto release = decode(got.out);
            ASSERT_TRUE(release && release->method == Method::Refresh);
            const auto* life = release->find(attr::lifetime);
            ASSERT_TRUE(life && life->value == Bytes(4, 0)) << "the release is a Refresh of lifetime 0";
            w.send(got.out);
        } else if (got.kind == Event::Kind::Released) {
            seen.push_back(got.kind);
            std::this_thread::sleep_for(500ms);  // the server drops it on its next tick
            w.send(client.allocate());
        } else if (got.kind == Event::Kind::None) {
            w.send(client.allocate());  // nothing came: ask again
        } else {
            break;
        }
    }
    ASSERT_EQ(got.kind, Event::Kind::Allocated) << got.error;
    EXPECT_TRUE(client.allocated());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], Event::Kind::Stale);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Event::Kind::Stale), 1) << "given back once, then waited out";
    EXPECT_EQ(seen.back(), Event::Kind::Released);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the relay is back within seconds";
}

// A NAT on the way forgot our mapping (flushed, or the machine's address
// moved) and shows us at a new port: the server holds no allocation there, and
// the next refresh ends ours at once as gone, not as refused, so a new one is
// asked for straight away.
TEST(TurnRelay, ARefreshFromANewAddressEndsTheAllocationAsGone) {
    Coturn server;
    ASSERT_TRUE(server.process.valid());
    Wire w(server.addr);
    Client client({test_user, test_password});
    ASSERT_EQ(allocate(w, client).kind, Event::Kind::Allocated);
    Wire moved(server.addr);
    moved.send(client.refresh(600));
    auto e = moved.next(client);
    ASSERT_EQ(e.kind, Event::Kind::Failed) << "the refresh from the new address is answered";
    EXPECT_TRUE(e.code == 437 || e.code == 401) << e.code << " " << e.error;
    EXPECT_TRUE(e.error.starts_with("the relay no longer ")) << e.error;
    EXPECT_FALSE(client.allocated());
    // From the new address the next allocation takes.
    EXPECT_EQ(allocate(moved, client).kind, Event::Kind::Allocated);
}

// A NAT that forgot us after a move and mapped us back to the port we had
// before it: the server still holds the allocation that port made, and our
// refreshes from there renew it without a word, while the allocation we
// advertise (made from the port of the move) goes silent. Only where the
// server sees us tells; the client then holds none, and the allocation made
// afresh (the old one given back first) is the mapping's of now.
TEST(TurnRelay, AMappingBackToAnEarlierPortIsToldByWhereTheServerSeesUs) {
    Coturn server;
    ASSERT_TRUE(server.process.valid());
    Wire before(server.addr), moved(server.addr);
    Client client({test_user, test_password});
    auto first = allocate(before, client);
    ASSERT_EQ(first.kind, Event::Kind::Allocated) << first.error;
    moved.send(client.refresh(600));
    ASSERT_EQ(moved.next(client).kind, Event::Kind::Failed) << "the move ends the first allocation for us";
    auto second = allocate(moved, client);
    ASSERT_EQ(second.kind, Event::Kind::Allocated) << second.error;
    ASSERT_EQ(second.mapped.port, moved.sock.local_addr()->port);

    // Back at the first port: the refresh is answered as if all held.
    before.send(client.refresh(600));
    auto renewed = before.next(client);
    ASSERT_EQ(renewed.kind, Event::Kind::Refreshed) << renewed.error;
    EXPECT_TRUE(client.allocated());
    // From the port of the move, where the advertised allocation was made, a
    // look says nothing new.
    moved.send(client.binding());
    EXPECT_EQ(moved.next(client).kind, Event::Kind::None);
    EXPECT_TRUE(client.allocated());
    before.send(client.binding());
    auto seen = before.next(client);
    ASSERT_EQ(seen.kind, Event::Kind::Remapped);
    EXPECT_EQ(seen.mapped.port, before.sock.local_addr()->port);
    EXPECT_TRUE(seen.error.starts_with("a NAT on the way maps us anew")) << seen.error;
    EXPECT_FALSE(client.allocated());

    // Allocating from there gives back the allocation it still holds first.
    before.send(client.allocate());
    Event got;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 20s) {
        got = before.next(client);
        if (got.kind == Event::Kind::Stale) {
            before.send(got.out);
        } else if (got.kind == Event::Kind::Released) {
            std::this_thread::sleep_for(500ms);  // the server drops it on its next tick
            before.send(client.allocate());
        } else if (got.kind == Event::Kind::None) {
            before.send(client.allocate());
        } else {
            break;
        }
    }
    ASSERT_EQ(got.kind, Event::Kind::Allocated) << got.error;
    EXPECT_EQ(got.mapped.port, before.sock.local_addr()->port);
}

// ------------------------------------------------------- a stand-in server

TxId txid_of(const Bytes& request) {
    auto m = decode(request);
    return m ? m->txid : TxId{};
}

Bytes error_code(int code) {
    return {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
}

Bytes challenge(const Bytes& request, int code, std::string_view nonce) {
    return encode(decode(request)->method, Class::Error, txid_of(request),
                  {{attr::error_code, error_code(code)},
                   {attr::realm, Bytes(test_realm, test_realm + std::strlen(test_realm))},
                   {attr::nonce, Bytes(nonce.begin(), nonce.end())}});
}

Bytes allocated(const Bytes& request, const std::array<std::uint8_t, 16>& key) {
    const auto id = txid_of(request);
    auto b = encode(
        Method::Allocate, Class::Success, id,
        {{attr::xor_relayed_address, xor_address_value(sys::SocketAddr::v4(203, 0, 113, 7, 50000), id)},
         {attr::lifetime, {0, 0, 2, 0x58}}});
    append_integrity(b, key);
    return b;
}

TEST(TurnRelay, AnswersThatAreNotTheServersOwnChangeNothing) {
    const auto key = long_term_key(test_user, test_realm, test_password);
    Client client({test_user, test_password});
    auto first = client.allocate();
    auto retry = client.on_datagram(challenge(first, 401, "n1"));
    ASSERT_EQ(retry.kind, Event::Kind::Send);
    auto signed_request = decode(retry.out);
    ASSERT_TRUE(signed_request && signed_request->integrity_at) << "the retry is signed";

    struct Case {
        const char* what;
        Bytes datagram;
    };
    auto unsigned_ok = encode(Method::Allocate, Class::Success, txid_of(retry.out), {});
    auto wrong_key = allocated(retry.out, long_term_key(test_user, test_realm, "guess"));
    auto wrong_txid = allocated(first, key);  // the challenged request's id: no longer pending
    auto flipped = allocated(retry.out, key);
    flipped[flipped.size() - 30] ^= 1;  // inside the covered bytes
    auto cut = allocated(retry.out, key);
    cut.resize(cut.size() - 3);
    const std::vector<Case> cases = {
        {"a success with no integrity", unsigned_ok},
        {"a success signed with another key", wrong_key},
        {"a success for no pending request", wrong_txid},
        {"a success altered after it was signed", flipped},
        {"a cut message", cut},
        {"ChannelData on no channel", channel_data_encode(0x4000, Bytes{1, 2, 3})},
        {"an unsigned error past the challenge",
         encode(Method::Allocate, Class::Error, txid_of(retry.out), {{attr::error_code, error_code(486)}})},
        {"garbage", Bytes(64, 0xFF)},
    };
    for (const auto& c : cases) {
        auto e = client.on_datagram(c.datagram);
        EXPECT_EQ(e.kind, Event::Kind::None) << c.what;
        EXPECT_FALSE(client.allocated()) << c.what;
    }
    auto ok = client.on_datagram(allocated(retry.out, key));
    ASSERT_EQ(ok.kind, Event::Kind::Allocated) << "the real answer still counts after all that";
    EXPECT_EQ(ok.relayed.text(), "203.0.113.7:50000");
    EXPECT_EQ(ok.lifetime, 600u);
    EXPECT_EQ(client.on_datagram(allocated(retry.out, key)).kind, Event::Kind::None) << "nor twice";
}

TEST(TurnRelay, AServerThatKeepsAskingForANewNonceEndsTheAllocation) {
    Client client({test_user, test_password});
    auto out = client.allocate();
    out = client.on_datagram(challenge(out, 401, "n0")).out;
    std::size_t resent = 0;
    Event e;
    for (int i = 0; i < 10; ++i) {
        e = client.on_datagram(challenge(out, 438, "n" + std::to_string(i + 1)));
        if (e.kind != Event::Kind::Send) break;
        out = e.out;
        ++resent;
    }
    EXPECT_EQ(resent, proto::limits::turn_auth_retries - 1);
    ASSERT_EQ(e.kind, Event::Kind::Failed);
    EXPECT_EQ(e.error, "the relay kept asking for a new nonce (438)");
}

Bytes mismatch(const Bytes& request) {
    return encode(decode(request)->method, Class::Error, txid_of(request), {{attr::error_code, error_code(437)}});
}

// The allocation given back is waited out, not given back again (each release
// would put its dropping off), and a server that never lets go, or never
// answers a release, ends the try within the limits.
TEST(TurnRelay, AServerThatKeepsSayingMismatchIsWaitedOutABoundedNumberOfTimes) {
    const std::string never = "the relay refused the allocation (437): it still holds one for this address, "
                              "which it did not give up";
    Client client({test_user, test_password});
    auto e = client.on_datagram(mismatch(client.allocate()));
    ASSERT_EQ(e.kind, Event::Kind::Stale);
    auto release = decode(e.out);
    ASSERT_TRUE(release && release->method == Method::Refresh);
    ASSERT_TRUE(release->find(attr::lifetime) && release->find(attr::lifetime)->value == Bytes(4, 0));
    // The server says the allocation given back is gone already.
    ASSERT_EQ(client.on_datagram(mismatch(e.out)).kind, Event::Kind::Released);
    std::size_t waits = 0;
    for (int i = 0; i < 30; ++i) {
        e = client.on_datagram(mismatch(client.allocate()));
        if (e.kind != Event::Kind::Released) break;
        ++waits;
    }
    EXPECT_EQ(waits, proto::limits::turn_stale_waits);
    ASSERT_EQ(e.kind, Event::Kind::Failed);
    EXPECT_EQ(e.code, 437);
    EXPECT_EQ(e.error, never);

    // Releases that get no answer: sent again at each mismatch, a bounded number of times.
    std::size_t releases = 0;
    for (int i = 0; i < 30; ++i) {
        e = client.on_datagram(mismatch(client.allocate()));
        if (e.kind != Event::Kind::Stale) break;
        ++releases;
    }
    EXPECT_EQ(releases, proto::limits::turn_stale_releases);
    ASSERT_EQ(e.kind, Event::Kind::Failed);
    EXPECT_EQ(e.error, never);
}

// What ends a held allocation as gone (the server there, our allocation not)
// and what as refused: the endpoint allocates again at once after the first,
// only now and then after the second.
TEST(TurnRelay, ARefreshTheServerNoLongerKnowsEndsTheAllocationAsGone) {
    const auto key = long_term_key(test_user, test_realm, test_password);
    struct Case {
        const char* what;
        std::function<Bytes(const Bytes&)> answer;
        int code;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"an unsigned mismatch", [](const Bytes& r) { return mismatch(r); }, 437,
         "the relay no longer holds our allocation (437): it restarted, or a NAT on the way maps us anew"},
        {"a challenge of the signed refresh (a server that restarted)",
         [](const Bytes& r) { return challenge(r, 401, "fresh"); }, 401,
         "the relay no longer knows the allocation (401 to its refresh)"},
    };
    for (const auto& c : cases) {
        Client client({test_user, test_password});
        auto signed_request = client.on_datagram(challenge(client.allocate(), 401, "n1")).out;
        ASSERT_EQ(client.on_datagram(allocated(signed_request, key)).kind, Event::Kind::Allocated) << c.what;
        auto e = client.on_datagram(c.answer(client.refresh(600)));
        ASSERT_EQ(e.kind, Event::Kind::Failed) << c.what;
        EXPECT_EQ(e.code, c.code) << c.what;
        EXPECT_EQ(e.error, c.error) << c.what;
        EXPECT_FALSE(client.allocated()) << c.what;
    }
    // A signed Allocate challenged again is the key that is wrong: refused, code 0.
    Client client({test_user, test_password});
    auto signed_request = client.on_datagram(challenge(client.allocate(), 401, "n1")).out;
    auto e = client.on_datagram(challenge(signed_request, 401, "n2"));
    ASSERT_EQ(e.kind, Event::Kind::Failed);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.error, "the relay refused the credentials (401)");
}

TEST(TurnRelay, AMismatchForARetryOfOurOwnAllocationKeepsIt) {
    const auto key = long_term_key(test_user, test_realm, test_password);
    Client client({test_user, test_password});
    auto signed_request = client.on_datagram(challenge(client.allocate(), 401, "n1")).out;
    auto retry = client.allocate();  // sent again before the answer came
    ASSERT_EQ(client.on_datagram(allocated(signed_request, key)).kind, Event::Kind::Allocated);
    EXPECT_EQ(client.on_datagram(mismatch(retry)).kind, Event::Kind::None);
    EXPECT_TRUE(client.allocated());
}

Bytes allocated_at(const Bytes& request, const std::array<std::uint8_t, 16>& key, const sys::SocketAddr& mapped) {
    const auto id = txid_of(request);
    auto b = encode(Method::Allocate, Class::Success, id,
                    {{attr::xor_relayed_address, xor_address_value(sys::SocketAddr::v4(203, 0, 113, 7, 50000), id)},
                     {attr::xor_mapped_address, xor_address_value(mapped, id)},
                     {attr::lifetime, {0, 0, 2, 0x58}}});
    append_integrity(b, key);
    return b;
}

Bytes bound_at(const Bytes& request, const sys::SocketAddr& mapped) {
    const auto id = txid_of(request);
    return encode(Method::Binding, Class::Success, id, {{attr::xor_mapped_address, xor_address_value(mapped, id)}});
}

// Only an answer to a look of ours, naming another address of the same
// family than the allocation's, ends the allocation.
TEST(TurnRelay, OnlyALookOfOursThatSeesUsElsewhereEndsTheAllocation) {
    const auto key = long_term_key(test_user, test_realm, test_password);
    const auto at = sys::SocketAddr::v4(198, 18, 0, 2, 40000);
    auto v6 = sys::SocketAddr::v4(0, 0, 0, 0, 41000);
    v6.family = sys::SocketAddr::Family::V6;
    v6.ip[15] = 1;
    const struct {
        const char* what;
        std::function<Bytes(const Bytes&)> answer;
        Event::Kind kind;
    } cases[] = {
        {"the same address", [&](const Bytes& r) { return bound_at(r, at); }, Event::Kind::None},
        {"another port", [&](const Bytes& r) { return bound_at(r, sys::SocketAddr::v4(198, 18, 0, 2, 40001)); },
         Event::Kind::Remapped},
        {"another address", [&](const Bytes& r) { return bound_at(r, sys::SocketAddr::v4(198, 18, 0, 3, 40000)); },
         Event::Kind::Remapped},
        {"another family", [&](const Bytes& r) { return bound_at(r, v6); }, Event::Kind::None},
        {"no address", [](const Bytes& r) { return encode(Method::Binding, Class::Success, txid_of(r), {}); },
         Event::Kind::None},
        {"an answer to no look of ours",
         [&](const Bytes&) { return bound_at(Bytes(20, 0), sys::SocketAddr::v4(198, 18, 0, 3, 40000)); },
         Event::Kind::None},
        {"a refusal", [](const Bytes& r) {
             return encode(Method::Binding, Class::Error, txid_of(r), {{attr::error_code, error_code(400)}});
         }, Event::Kind::None},
    };
    for (const auto& c : cases) {
        Client client({test_user, test_password});
        auto signed_request = client.on_datagram(challenge(client.allocate(), 401, "n1")).out;
        ASSERT_EQ(client.on_datagram(allocated_at(signed_request, key, at)).kind, Event::Kind::Allocated) << c.what;
        const auto e = client.on_datagram(c.answer(client.binding()));
        EXPECT_EQ(e.kind, c.kind) << c.what;
        EXPECT_EQ(client.allocated(), c.kind != Event::Kind::Remapped) << c.what;
    }
    // Before any allocation a look tells nothing.
    Client fresh({test_user, test_password});
    EXPECT_EQ(fresh.on_datagram(bound_at(fresh.binding(), at)).kind, Event::Kind::None);
    // One look is outstanding at a time: a server that leaves them all
    // unanswered pushes out no request still waiting for its answer.
    Client looking({test_user, test_password});
    auto signed_request = looking.on_datagram(challenge(looking.allocate(), 401, "n1")).out;
    ASSERT_EQ(looking.on_datagram(allocated_at(signed_request, key, at)).kind, Event::Kind::Allocated);
    const auto refresh = looking.refresh(600);
    const auto old = looking.binding();
    for (std::size_t i = 0; i < 4 * proto::limits::turn_peers; ++i)
        (void)looking.binding();
    EXPECT_EQ(looking.on_datagram(bound_at(old, sys::SocketAddr::v4(198, 18, 0, 2, 40001))).kind, Event::Kind::None)
        << "an answer to a look since replaced";
    auto life = encode(Method::Refresh, Class::Success, txid_of(refresh), {{attr::lifetime, {0, 0, 2, 0x58}}});
    append_integrity(life, key);
    EXPECT_EQ(looking.on_datagram(life).kind, Event::Kind::Refreshed) << "the refresh still waits for its answer";
}

}  // namespace
}  // namespace vyn::net::quic::turn
