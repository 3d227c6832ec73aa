#pragma once
// A TURN client (relayed UDP over a relay server, long-term credentials), kept
// apart from any socket: it writes the requests, reads what the server sends
// and says what it meant; the caller moves the bytes and keeps the timers.
// Everything read here comes from the server, or from anyone who can send
// from its address, and is bounded by proto::limits (turn_*). A server that
// breaks the protocol fails only its own allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/sys/socket_addr.hpp"

namespace vyn::net::quic::turn {

using Bytes = std::vector<std::uint8_t>;
using TxId = std::array<std::uint8_t, 12>;

enum class Method : std::uint16_t {
    Binding = 0x001,
    Allocate = 0x003,
    Refresh = 0x004,
    Send = 0x006,
    Data = 0x007,
    CreatePermission = 0x008,
    ChannelBind = 0x009,
};
enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
inline constexpr std::uint16_t username = 0x0006, message_integrity = 0x0008, error_code = 0x0009,
                               channel_number = 0x000C, lifetime = 0x000D, xor_peer_address = 0x0012,
                               data = 0x0013, realm = 0x0014, nonce = 0x0015, xor_relayed_address = 0x0016,
                               requested_transport = 0x0019, xor_mapped_address = 0x0020,
                               fingerprint = 0x8028;
}

struct Attribute {
    std::uint16_t type = 0;
    Bytes value;
};

// One message as read: the attributes up to and including MESSAGE-INTEGRITY
// (the protocol ignores what follows it), and where that attribute began, so
// its HMAC can be checked over the bytes it covers.
struct Message {
    Method method = Method::Binding;
    Class cls = Class::Request;
    TxId txid{};
    std::vector<Attribute> attrs;
    std::optional<std::size_t> integrity_at;  // offset of MESSAGE-INTEGRITY's header
    Bytes raw;                                // the message's bytes, for that check

    const Attribute* find(std::uint16_t type) const;
};

// Reads one message of at most limits::turn_message_bytes. Refused: a short
// or long datagram, a wrong cookie or length, an attribute past the end, more
// than limits::turn_message_attributes of them.
std::expected<Message, std::string> decode(std::span<const std::uint8_t> bytes);

// Writes a message (no integrity): what the client sends, and what a test's
// stand-in server answers.
Bytes encode(Method method, Class cls, const TxId& txid, const std::vector<Attribute>& attrs);
// The long-term credential key, MD5(username ":" realm ":" password), and the
// MESSAGE-INTEGRITY attribute appended to an encoded message under it.
std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password);
void append_integrity(Bytes& message, const std::array<std::uint8_t, 16>& key);

// An XOR-…-ADDRESS value of `m` (cookie and, for IPv6, the transaction id
// undone); nothing for a malformed one.
std::optional<sys::SocketAddr> xor_address(const Attribute& a, const TxId& txid);
Bytes xor_address_value(const sys::SocketAddr& addr, const TxId& txid);

// ChannelData framing: a channel number in 0x4000..0x4FFF, a length and the
// peer's datagram; the first byte (0x40..0x4F) tells it from a message.
bool is_channel_data(std::span<const std::uint8_t> bytes);
struct ChannelData {
    std::uint16_t channel = 0;
    std::span<const std::uint8_t> data;
};
std::optional<ChannelData> channel_data_decode(std::span<const std::uint8_t> bytes);
Bytes channel_data_encode(std::uint16_t channel, std::span<const std::uint8_t> data);

// A relay server's address and the account on it. The password is a secret:
// it is never written to a log or an error text.
struct Credentials {
    std::string username;
    std::string password;
};

// What one datagram from the server meant.
struct Event {
    enum class Kind {
        None,       // nothing for the caller (a stray or forged datagram, dropped)
        Send,       // send `out` to the server (a request again, with a new nonce)
        Allocated,  // `relayed` and `mapped` hold, for `lifetime` seconds
        Refreshed,  // the allocation holds for `lifetime` seconds more (0: released)
        Permitted,  // a permission for `peer` holds
        Bound,      // `peer` is on `channel`
        Data,       // `data` came from `peer`
        Failed,     // the allocation is gone: `error` says why, `code` is the server's (0: none)
        // The server holds an allocation for our address that is not this
        // client's (the last run's, on the same port behind the same NAT
        // mapping): send `out`, which gives it back.
        Stale,
        // The stale allocation is given back (and, again, still being
        // dropped): allocate again in a moment (the server drops it within
        // about a second).
        Released,
        // The server sees our socket at `mapped`, not where it saw it when
        // the allocation was made: a NAT on the way maps us anew, and what
        // our refreshes reach from there is not the allocation we advertise
        // (`error` says so). The client holds none now: allocate again.
        Remapped,
    } kind = Kind::None;
    Bytes out;
    sys::SocketAddr relayed, mapped, peer;
    std::uint32_t lifetime = 0;
    std::uint16_t channel = 0;
    Bytes data;
    std::string error;
    int code = 0;
};

// Where the server saw our socket, from an Allocated event, for the record to
// name: none when the answer gives nothing a peer could send to (no address,
// a zero port, an unspecified address) or another family than the relayed
// address's.
std::optional<sys::SocketAddr> reflexive_addr(const Event& allocated);

class Client {
  public:
    explicit Client(Credentials credentials);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The first Allocate (UDP relaying); the server's challenge brings the
    // realm and nonce that the next one is signed with.
    Bytes allocate();
    // Refresh the allocation for `lifetime` seconds; 0 releases it.
    Bytes refresh(std::uint32_t lifetime);
    Bytes create_permission(const sys::SocketAddr& peer);
    // Asks the server where it sees our socket now. Refreshes alone cannot
    // tell: after a NAT forgot us and mapped us back to a port of an earlier
    // mapping, a refresh from there renews the allocation that mapping made,
    // which the server still held, while ours went silent.
    Bytes binding();
    // Binds `peer` to a channel of its own (the same one again for a peer
    // already bound); nothing once limits::turn_peers are bound.
    std::optional<Bytes> channel_bind(const sys::SocketAddr& peer);
    // The channel `peer` is bound on, once the server has said so.
    std::optional<std::uint16_t> channel_of(const sys::SocketAddr& peer) const;
    // A datagram for `peer`: ChannelData on its channel, or a Send indication.
    Bytes wrap(const sys::SocketAddr& peer, std::span<const std::uint8_t> data) const;

    Event on_datagram(std::span<const std::uint8_t> bytes);

    bool allocated() const { return allocated_; }
    // Forgets the allocation (the server stopped answering): the next
    // allocate() starts over, challenge and all.
    void reset();
    // An Allocate answered "437 Allocation Mismatch" while this client holds
    // none means the server keeps an allocation for our address from before:
    // the client gives it back once (a Refresh of lifetime 0, from the same
    // address, which only the account's holder can sign) and then allocates
    // until the server has dropped it, within the limits (turn_stale_*).

  private:
    struct Pending {
        Method method = Method::Allocate;
        std::uint32_t lifetime = 0;  // Refresh
        sys::SocketAddr peer{};      // CreatePermission, ChannelBind
        std::uint16_t channel = 0;   // ChannelBind
        std::size_t retries = 0;     // sent again for a new nonce
        bool signed_ = false;        // sent with the key
        bool stale = false;          // Refresh: gives back an allocation that is not ours
    };
    Bytes send(Pending p);
    Bytes sign(Method method, const TxId& txid, std::vector<Attribute> attrs) const;
    bool verified(const Message& m) const;
    void make_key();
    Event fail(std::string why, int code = 0);
    Event released();
    Event on_binding(const Message& m);

    Credentials credentials_;
    std::string realm_, nonce_;
    std::array<std::uint8_t, 16> key_{};
    bool have_key_ = false;
    bool allocated_ = false;
    std::map<TxId, Pending> pending_;
    // Where the server saw us when the allocation was made.
    std::optional<sys::SocketAddr> mapped_;
    std::map<std::uint16_t, sys::SocketAddr> channels_;  // granted by the server
    std::map<std::uint16_t, sys::SocketAddr> asked_;     // sent, not yet granted
    std::uint16_t next_channel_ = 0x4000;
    // Since the last allocation or failure: releases sent, whether one was
    // confirmed, and the mismatches answered since.
    std::size_t stale_releases_ = 0;
    bool released_ = false;
    std::size_t stale_waits_ = 0;
};

}  // namespace vyn::net::quic::turn
