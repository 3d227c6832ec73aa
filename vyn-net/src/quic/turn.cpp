#include "vyn/net/quic/turn.hpp"

#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vyn/proto/limits.hpp"
#include "vyn/sys/udp_datagram.hpp"

namespace vyn::net::quic::turn {

namespace limits = proto::limits;

namespace {

constexpr std::uint32_t magic_cookie = 0x2112A442;
constexpr std::size_t header_bytes = 20;
constexpr std::size_t integrity_bytes = 20;  // HMAC-SHA1
constexpr std::uint16_t first_channel = 0x4000, last_channel = 0x4FFF;
constexpr std::uint8_t udp_transport = 17;
// The protocol's lifetime of an allocation when the server names none.
constexpr std::uint32_t default_lifetime = 600;

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}
std::size_t padded(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// The method's twelve bits and the class's two, interleaved as the header has them.
std::uint16_t message_type(Method m, Class c) {
    const auto mv = static_cast<std::uint16_t>(m);
    const auto cv = static_cast<std::uint16_t>(c);
    return static_cast<std::uint16_t>((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) |
                                      ((cv & 1) << 4) | ((cv & 2) << 7));
}

}  // namespace

Bytes encode(Method method, Class cls, const TxId& txid, const std::vector<Attribute>& attrs) {
    Bytes b;
    put16(b, message_type(method, cls));
    put16(b, 0);
    put32(b, magic_cookie);
    b.insert(b.end(), txid.begin(), txid.end());
    for (const auto& a : attrs) {
        put16(b, a.type);
        put16(b, static_cast<std::uint16_t>(a.value.size()));
        b.insert(b.end(), a.value.begin(), a.value.end());
        b.resize(padded(b.size()), 0);
    }
    const auto len = static_cast<std::uint16_t>(b.size() - header_bytes);
    b[2] = static_cast<std::uint8_t>(len >> 8);
    b[3] = static_cast<std::uint8_t>(len);
    return b;
}

namespace {

Attribute text_attr(std::uint16_t type, std::string_view s) {
    return {type, Bytes(s.begin(), s.end())};
}
Attribute u32_attr(std::uint16_t type, std::uint32_t v) {
    Bytes b;
    put32(b, v);
    return {type, std::move(b)};
}

// HMAC-SHA1 with `key` over `bytes`, whose header's length already counts
// the MESSAGE-INTEGRITY attribute that will follow them.
std::array<std::uint8_t, integrity_bytes> hmac(const std::array<std::uint8_t, 16>& key,
                                               std::span<const std::uint8_t> bytes) {
    hmac_sha1_ctx ctx;
    hmac_sha1_set_key(&ctx, key.size(), key.data());
    hmac_sha1_update(&ctx, bytes.size(), bytes.data());
    std::array<std::uint8_t, integrity_bytes> out{};
    hmac_sha1_digest(&ctx, out.size(), out.data());
    sodium_memzero(&ctx, sizeof ctx);
    return out;
}

std::string text_of(const Attribute* a) {
    if (!a) return {};
    std::string s(a->value.begin(), a->value.end());
    // Some servers count a C string's terminator into the reason.
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    // Only printable ASCII of the server's own words reaches an error text.
    for (auto& c : s)
        if (c < 0x20 || c > 0x7E) c = '?';
    return s;
}

// "437 Allocation Mismatch", or the bare code when the server gave no reason.
std::string refusal(int code, const std::string& reason) {
    return reason.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, reason);
}

}  // namespace

std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password) {
    md5_ctx ctx;
    md5_init(&ctx);
    const auto feed = [&ctx](std::string_view s) {
        md5_update(&ctx, s.size(), reinterpret_cast<const std::uint8_t*>(s.data()));
    };
    feed(username);
    feed(":");
    feed(realm);
    feed(":");
    feed(password);
    std::array<std::uint8_t, 16> key{};
    md5_digest(&ctx, key.size(), key.data());
    sodium_memzero(&ctx, sizeof ctx);
    return key;
}

void append_integrity(Bytes& b, const std::array<std::uint8_t, 16>& key) {
    const auto len = static_cast<std::uint16_t>(b.size() - header_bytes + 4 + integrity_bytes);
    b[2] = static_cast<std::uint8_t>(len >> 8);
    b[3] = static_cast<std::uint8_t>(len);
    const auto mac = hmac(key, b);
    put16(b, attr::message_integrity);
    put16(b, integrity_bytes);
    b.insert(b.end(), mac.begin(), mac.end());
}

const Attribute* Message::find(std::uint16_t type) const {
    for (const auto& a : attrs)
        if (a.type == type) return &a;
    return nullptr;
}

std::expected<Message, std::string> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < header_bytes) return std::unexpected("shorter than a header");
    if (bytes.size() > limits::turn_message_bytes) return std::unexpected("longer than a message may be");
    const std::uint8_t* p = bytes.data();
    const std::uint16_t type = get16(p);
    if (type & 0xC000) return std::unexpected("not a message");
    if (get32(p + 4) != magic_cookie) return std::unexpected("no magic cookie");
    const std::size_t len = get16(p + 2);
    if (len % 4 != 0 || header_bytes + len != bytes.size()) return std::unexpected("length disagrees");
    Message m;
    m.method = static_cast<Method>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
    std::memcpy(m.txid.data(), p + 8, m.txid.size());
    std::size_t at = header_bytes;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) return std::unexpected("attribute header cut");
        const std::uint16_t t = get16(p + at);
        const std::size_t n = get16(p + at + 2);
        if (padded(n) > bytes.size() - at - 4) return std::unexpected("attribute past the end");
        if (m.attrs.size() >= limits::turn_message_attributes) return std::unexpected("too many attributes");
        if ((t == attr::realm || t == attr::nonce || t == attr::error_code) &&
            n > limits::turn_text_bytes + 4)
            return std::unexpected("text attribute too long");
        if (t == attr::message_integrity) {
            if (n != integrity_bytes) return std::unexpected("integrity of the wrong size");
            m.integrity_at = at;
        }
        m.attrs.push_back(Attribute{t, Bytes(p + at + 4, p + at + 4 + n)});
        at += 4 + padded(n);
        // What follows the integrity is not covered by it, so not believed.
        if (m.integrity_at) break;
    }
    m.raw.assign(bytes.begin(), bytes.end());
    return m;
}

std::optional<sys::SocketAddr> reflexive_addr(const Event& allocated) {
    const auto& m = allocated.mapped;
    if (m.port == 0 || m.family != allocated.relayed.family || sys::is_unspecified(m)) return std::nullopt;
    return m;
}

std::optional<sys::SocketAddr> xor_address(const Attribute& a, const TxId& txid) {
    const auto& v = a.value;
    if (v.size() < 4) return std::nullopt;
    sys::SocketAddr out;
    out.port = static_cast<std::uint16_t>(get16(v.data() + 2) ^ (magic_cookie >> 16));
    std::array<std::uint8_t, 16> mask{};
    for (int i = 0; i < 4; ++i)
        mask[i] = static_cast<std::uint8_t>(magic_cookie >> (24 - 8 * i));
    std::memcpy(mask.data() + 4, txid.data(), txid.size());
    if (v[1] == 0x01 && v.size() == 8) {
        out.family = sys::SocketAddr::Family::V4;
        for (int i = 0; i < 4; ++i)
            out.ip[i] = v[4 + i] ^ mask[i];
    } else if (v[1] == 0x02 && v.size() == 20) {
        out.family = sys::SocketAddr::Family::V6;
        for (int i = 0; i < 16; ++i)
            out.ip[i] = v[4 + i] ^ mask[i];
    } else {
        return std::nullopt;
    }
    return out;
}

Bytes xor_address_value(const sys::SocketAddr& addr, const TxId& txid) {
    Bytes b{0, static_cast<std::uint8_t>(addr.family == sys::SocketAddr::Family::V4 ? 0x01 : 0x02)};
    put16(b, static_cast<std::uint16_t>(addr.port ^ (magic_cookie >> 16)));
    std::array<std::uint8_t, 16> mask{};
    for (int i = 0; i < 4; ++i)
        mask[i] = static_cast<std::uint8_t>(magic_cookie >> (24 - 8 * i));
    std::memcpy(mask.data() + 4, txid.data(), txid.size());
    const int n = addr.family == sys::SocketAddr::Family::V4 ? 4 : 16;
    for (int i = 0; i < n; ++i)
        b.push_back(addr.ip[i] ^ mask[i]);
    return b;
}

bool is_channel_data(std::span<const std::uint8_t> bytes) {
    return !bytes.empty() && bytes[0] >= 0x40 && bytes[0] <= 0x4F;
}

std::optional<ChannelData> channel_data_decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4 || bytes.size() > limits::turn_message_bytes || !is_channel_data(bytes))
        return std::nullopt;
    const std::uint16_t channel = get16(bytes.data());
    const std::size_t len = get16(bytes.data() + 2);
    // Over UDP the padding may or may not be there.
    if (len > bytes.size() - 4) return std::nullopt;
    return ChannelData{channel, bytes.subspan(4, len)};
}

Bytes channel_data_encode(std::uint16_t channel, std::span<const std::uint8_t> data) {
    Bytes b;
    b.reserve(4 + padded(data.size()));
    put16(b, channel);
    put16(b, static_cast<std::uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    b.resize(padded(b.size()), 0);
    return b;
}

// ------------------------------------------------------------------ client

Client::Client(Credentials credentials) : credentials_(std::move(credentials)) {}

Client::~Client() {
    sodium_memzero(credentials_.password.data(), credentials_.password.size());
    sodium_memzero(key_.data(), key_.size());
}

void Client::reset() {
    stale_releases_ = 0;
    released_ = false;
    stale_waits_ = 0;
    realm_.clear();
    nonce_.clear();
    sodium_memzero(key_.data(), key_.size());
    have_key_ = false;
    allocated_ = false;
    mapped_.reset();
    pending_.clear();
    channels_.clear();
    asked_.clear();
    next_channel_ = first_channel;
}

Bytes Client::sign(Method method, const TxId& txid, std::vector<Attribute> attrs) const {
    if (have_key_) {
        attrs.push_back(text_attr(attr::username, credentials_.username));
        attrs.push_back(text_attr(attr::realm, realm_));
        attrs.push_back(text_attr(attr::nonce, nonce_));
    }
    auto b = encode(method, Class::Request, txid, attrs);
    if (have_key_) append_integrity(b, key_);
    return b;
}

Bytes Client::send(Pending p) {
    TxId txid;
    randombytes_buf(txid.data(), txid.size());
    std::vector<Attribute> attrs;
    switch (p.method) {
        case Method::Allocate:
            attrs.push_back(u32_attr(attr::requested_transport, std::uint32_t{udp_transport} << 24));
            break;
        case Method::Refresh:
            attrs.push_back(u32_attr(attr::lifetime, p.lifetime));
            break;
        case Method::ChannelBind: {
            Bytes num;
            put16(num, p.channel);
            put16(num, 0);
            attrs.push_back({attr::channel_number, std::move(num)});
            attrs.push_back({attr::xor_peer_address, xor_address_value(p.peer, txid)});
            break;
        }
        case Method::CreatePermission:
            attrs.push_back({attr::xor_peer_address, xor_address_value(p.peer, txid)});
            break;
        default:
            break;
    }
    // A look at where the server sees us needs no account, and goes unsigned
    // so that a nonce gone stale meanwhile cannot keep it unanswered.
    p.signed_ = have_key_ && p.method != Method::Binding;
    // A server that never answers cannot make the table grow.
    if (pending_.size() >= 2 * limits::turn_peers) pending_.erase(pending_.begin());
    auto bytes = p.method == Method::Binding ? encode(p.method, Class::Request, txid, attrs)
                                             : sign(p.method, txid, std::move(attrs));
    pending_[txid] = p;
    return bytes;
}

Bytes Client::allocate() {
    return send(Pending{.method = Method::Allocate});
}

Bytes Client::refresh(std::uint32_t lifetime) {
    return send(Pending{.method = Method::Refresh, .lifetime = lifetime});
}

Bytes Client::binding() {
    // One look at a time: a server that never answers them would otherwise
    // fill the table and push out the refresh waiting for its answer.
    std::erase_if(pending_, [](const auto& p) { return p.second.method == Method::Binding; });
    return send(Pending{.method = Method::Binding});
}

Bytes Client::create_permission(const sys::SocketAddr& peer) {
    return send(Pending{.method = Method::CreatePermission, .peer = peer});
}

std::optional<Bytes> Client::channel_bind(const sys::SocketAddr& peer) {
    std::uint16_t channel = 0;
    for (const auto& [c, p] : channels_)
        if (p == peer) channel = c;
    for (const auto& [c, p] : asked_)
        if (p == peer) channel = c;
    if (channel == 0) {
        if (channels_.size() + asked_.size() >= limits::turn_peers || next_channel_ > last_channel)
            return std::nullopt;
        channel = next_channel_++;
        asked_[channel] = peer;
    }
    return send(Pending{.method = Method::ChannelBind, .peer = peer, .channel = channel});
}

std::optional<std::uint16_t> Client::channel_of(const sys::SocketAddr& peer) const {
    for (const auto& [c, p] : channels_)
        if (p == peer) return c;
    return std::nullopt;
}

Bytes Client::wrap(const sys::SocketAddr& peer, std::span<const std::uint8_t> data) const {
    if (auto c = channel_of(peer)) return channel_data_encode(*c, data);
    TxId txid;
    randombytes_buf(txid.data(), txid.size());
    return encode(Method::Send, Class::Indication, txid,
                  {{attr::xor_peer_address, xor_address_value(peer, txid)},
                   {attr::data, Bytes(data.begin(), data.end())}});
}

bool Client::verified(const Message& m) const {
    if (!have_key_ || !m.integrity_at) return false;
    Bytes covered(m.raw.begin(), m.raw.begin() + static_cast<std::ptrdiff_t>(*m.integrity_at));
    const auto len = static_cast<std::uint16_t>(*m.integrity_at - header_bytes + 4 + integrity_bytes);
    covered[2] = static_cast<std::uint8_t>(len >> 8);
    covered[3] = static_cast<std::uint8_t>(len);
    const auto mac = hmac(key_, covered);
    return sodium_memcmp(mac.data(), m.raw.data() + *m.integrity_at + 4, integrity_bytes) == 0;
}

void Client::make_key() {
    key_ = long_term_key(credentials_.username, realm_, credentials_.password);
    have_key_ = true;
}

Event Client::fail(std::string why, int code) {
    reset();
    Event e;
    e.kind = Event::Kind::Failed;
    e.error = std::move(why);
    e.code = code;
    return e;
}

Event Client::on_binding(const Message& m) {
    Event e;
    const auto* mapped = m.find(attr::xor_mapped_address);
    auto now = mapped ? xor_address(*mapped, m.txid) : std::nullopt;
    // The answer comes unsigned (a Binding needs no account); it answers a
    // request of ours, so believing it costs at most an allocation made anew.
    if (!allocated_ || !mapped_ || !now || now->family != mapped_->family || *now == *mapped_) return e;
    const auto was = *mapped_;
    e = fail(fmt::format("a NAT on the way maps us anew: the relay sees us at {}, its allocation was made for {}",
                         now->text(), was.text()));
    e.kind = Event::Kind::Remapped;
    e.mapped = *now;
    return e;
}

Event Client::released() {
    // The challenge of the next Allocate comes from the session the server
    // opens for it, not from the one given back.
    const auto releases = stale_releases_;
    reset();
    stale_releases_ = releases;
    released_ = true;
    Event e;
    e.kind = Event::Kind::Released;
    return e;
}

Event Client::on_datagram(std::span<const std::uint8_t> bytes) {
    Event e;
    if (is_channel_data(bytes)) {
        auto cd = channel_data_decode(bytes);
        if (!cd) return e;
        auto it = channels_.find(cd->channel);
        if (it == channels_.end()) return e;
        e.kind = Event::Kind::Data;
        e.peer = it->second;
        e.data.assign(cd->data.begin(), cd->data.end());
        return e;
    }
    auto m = decode(bytes);
    if (!m) return e;
    if (m->cls == Class::Indication) {
        // Data indications carry no integrity: the server lets in only the
        // peers this client gave a permission, and the payload is the peer's
        // own (authenticated end to end above this layer).
        if (m->method != Method::Data || !allocated_) return e;
        const auto* peer = m->find(attr::xor_peer_address);
        const auto* data = m->find(attr::data);
        auto addr = peer ? xor_address(*peer, m->txid) : std::nullopt;
        if (!addr || !data) return e;
        e.kind = Event::Kind::Data;
        e.peer = *addr;
        e.data = data->value;
        return e;
    }
    if (m->cls != Class::Success && m->cls != Class::Error) return e;
    auto it = pending_.find(m->txid);
    if (it == pending_.end() || it->second.method != m->method) return e;
    if (m->method == Method::Binding) {
        pending_.erase(it);
        if (m->cls != Class::Success) return e;
        return on_binding(*m);
    }

    if (m->cls == Class::Error) {
        const auto* ec = m->find(attr::error_code);
        const int code = ec && ec->value.size() >= 4 ? (ec->value[2] & 0x7) * 100 + ec->value[3] % 100 : 0;
        const auto* realm = m->find(attr::realm);
        const auto* nonce = m->find(attr::nonce);
        const bool challenge = (code == 401 && realm) || (code == 438 && have_key_);
        if (challenge && nonce && !nonce->value.empty()) {
            Pending p = it->second;
            pending_.erase(it);
            // Signed with the key and challenged again: the key is wrong,
            // unless what was signed is a refresh. A server that restarted
            // knows neither our nonce nor our allocation and challenges the
            // refresh like a stranger's: the allocation is gone, and the
            // Allocate that follows tells whether the key still holds.
            if (code == 401 && p.signed_) {
                if (p.method == Method::Refresh)
                    return fail("the relay no longer knows the allocation (401 to its refresh)", 401);
                if (p.method == Method::Allocate) return fail("the relay refused the credentials (401)");
                return e;
            }
            // Twice at most, so a server cannot keep a client asking.
            if (p.retries >= limits::turn_auth_retries) {
                if (p.method == Method::Allocate || p.method == Method::Refresh)
                    return fail(fmt::format("the relay kept asking for a new nonce ({})", code));
                return e;
            }
            if (code == 401) {
                realm_.assign(realm->value.begin(), realm->value.end());
                make_key();
            }
            nonce_.assign(nonce->value.begin(), nonce->value.end());
            ++p.retries;
            e.kind = Event::Kind::Send;
            e.out = send(p);
            return e;
        }
        const auto reason = ec && ec->value.size() > 4 ? text_of(ec).substr(4) : std::string{};
        // A mismatch comes unsigned whether the request was signed or not.
        // Believed unsigned, it costs at most a release of an allocation we
        // do not hold, signed by us, and another Allocate.
        if (code == 437 && it->second.method == Method::Allocate) {
            pending_.erase(it);
            // A retry of our own Allocate, answered after the first one took.
            if (allocated_) return e;
            if ((released_ && ++stale_waits_ > limits::turn_stale_waits) ||
                (!released_ && stale_releases_ >= limits::turn_stale_releases))
                return fail(fmt::format("the relay refused the allocation ({}): it still holds one for this "
                                        "address, which it did not give up",
                                        refusal(code, reason)),
                            code);
            if (released_) {
                e.kind = Event::Kind::Released;
                return e;
            }
            ++stale_releases_;
            e.kind = Event::Kind::Stale;
            e.out = send(Pending{.method = Method::Refresh, .lifetime = 0, .stale = true});
            return e;
        }
        if (code == 437 && it->second.stale) {
            // Gone already: nothing left to give back.
            pending_.erase(it);
            return released();
        }
        // A refresh the server holds no allocation for: its mapping at a NAT
        // changed (flushed, or the machine's address moved), so the server
        // sees us at a new address. The answer comes unsigned (the server has
        // no session there to sign with); it answers one of our own pending
        // requests, so believing it costs at most an allocation made anew.
        if (code == 437 && it->second.method == Method::Refresh) {
            pending_.erase(it);
            return fail(fmt::format("the relay no longer holds our allocation ({}): it restarted, or a NAT on "
                                    "the way maps us anew",
                                    refusal(code, reason)),
                        code);
        }
        // Past the challenge an error must be the server's own, signed.
        if (have_key_ && !verified(*m)) return e;
        const Pending p = it->second;
        pending_.erase(it);
        if (p.method == Method::ChannelBind) asked_.erase(p.channel);
        if (p.method == Method::Allocate || p.method == Method::Refresh)
            return fail(fmt::format("the relay refused the {} ({})",
                                    p.method == Method::Allocate ? "allocation" : "refresh", refusal(code, reason)),
                        code);
        return e;
    }

    // A success is the server's only when signed with the key.
    if (!verified(*m)) return e;
    const Pending p = it->second;
    pending_.erase(it);
    switch (p.method) {
        case Method::Allocate: {
            const auto* relayed = m->find(attr::xor_relayed_address);
            const auto* mapped = m->find(attr::xor_mapped_address);
            const auto* life = m->find(attr::lifetime);
            auto r = relayed ? xor_address(*relayed, m->txid) : std::nullopt;
            if (!r) return fail("the relay's allocation names no relayed address");
            e.kind = Event::Kind::Allocated;
            e.relayed = *r;
            if (auto a = mapped ? xor_address(*mapped, m->txid) : std::nullopt) e.mapped = *a;
            if (auto seen = reflexive_addr(e)) mapped_ = *seen;
            e.lifetime = life && life->value.size() == 4 ? get32(life->value.data()) : default_lifetime;
            allocated_ = true;
            stale_releases_ = 0;
            released_ = false;
            stale_waits_ = 0;
            return e;
        }
        case Method::Refresh: {
            if (p.stale) return released();
            const auto* life = m->find(attr::lifetime);
            e.kind = Event::Kind::Refreshed;
            e.lifetime = life && life->value.size() == 4 ? get32(life->value.data()) : 0;
            if (e.lifetime == 0) allocated_ = false;
            return e;
        }
        case Method::CreatePermission:
            e.kind = Event::Kind::Permitted;
            e.peer = p.peer;
            return e;
        case Method::ChannelBind:
            asked_.erase(p.channel);
            channels_[p.channel] = p.peer;
            e.kind = Event::Kind::Bound;
            e.peer = p.peer;
            e.channel = p.channel;
            return e;
        default:
            return e;
    }
}

}  // namespace vyn::net::quic::turn
