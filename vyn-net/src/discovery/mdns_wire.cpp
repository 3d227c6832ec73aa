#include "vyn/net/discovery/mdns_wire.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "vyn/proto/base32.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::discovery {

namespace {

constexpr std::uint16_t type_txt = 16;
constexpr std::uint16_t type_any = 255;
constexpr std::uint16_t class_in = 1;
constexpr std::uint16_t class_any = 255;
constexpr std::uint16_t flag_response = 0x8000;
constexpr std::uint16_t flag_authoritative = 0x0400;
constexpr std::size_t header_bytes = 12;
constexpr std::size_t max_name_bytes = 255;
constexpr std::size_t id_label_chars = 52;
constexpr std::string_view service_label = "vyn-core";
constexpr std::string_view domain_label = "local";

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

std::string id_label(const proto::NodePublicKey& id) {
    auto label = proto::base32_encode(id.bytes());
    std::transform(label.begin(), label.end(), label.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return label;
}

void put_name(Bytes& out, const proto::NodePublicKey& id) {
    const std::string first = id_label(id);
    for (std::string_view label : {std::string_view(first), service_label, domain_label}) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// A position in the datagram; every read checks what is left.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
    bool u16(std::uint16_t& v) {
        if (pos_ + 2 > d_.size()) return false;
        v = static_cast<std::uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi, lo;
        if (!u16(hi) || !u16(lo)) return false;
        v = static_cast<std::uint32_t>(hi) << 16 | lo;
        return true;
    }
    bool skip(std::size_t n) {
        if (n > d_.size() - pos_) return false;
        pos_ += n;
        return true;
    }
    // A name's labels, following compression pointers: at most
    // limits::mdns_name_jumps of them and max_name_bytes of labels, which
    // together end a name that points into itself.
    bool name(std::vector<std::string>& labels) {
        labels.clear();
        std::size_t at = pos_, total = 0, jumps = 0;
        std::optional<std::size_t> after;
        for (;;) {
            if (at >= d_.size()) return false;
            const std::uint8_t len = d_[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= d_.size() || ++jumps > proto::limits::mdns_name_jumps) return false;
                if (!after) after = at + 2;
                at = static_cast<std::size_t>((len & 0x3F) << 8 | d_[at + 1]);
                continue;
            }
            if ((len & 0xC0) != 0) return false;  // label types nobody uses
            if (len == 0) {
                pos_ = after.value_or(at + 1);
                return true;
            }
            total += len + 1u;
            if (total > max_name_bytes || at + 1 + len > d_.size()) return false;
            labels.emplace_back(reinterpret_cast<const char*>(d_.data() + at + 1), len);
            at += 1 + len;
        }
    }
    std::size_t pos() const { return pos_; }

  private:
    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
};

// The id a name of ours carries; none for any other name.
std::optional<proto::NodePublicKey> our_id(const std::vector<std::string>& labels) {
    if (labels.size() != 3 || labels[0].size() != id_label_chars ||
        !equal_ignoring_ascii_case(labels[1], service_label) ||
        !equal_ignoring_ascii_case(labels[2], domain_label))
        return std::nullopt;
    std::string upper = labels[0];
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    auto bytes = proto::base32_decode(upper);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    auto key = proto::public_key_from_bytes(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    if (!key) return std::nullopt;
    return *key;
}

// The addresses of a TXT record's strings, as many as an address record's
// text holds; none when a known string does not read. Unknown strings are
// skipped.
std::optional<proto::EndpointAddr> read_txt(const proto::NodePublicKey& id,
                                            std::span<const std::uint8_t> rdata) {
    proto::EndpointAddr addr{id, {}, {}};
    std::size_t at = 0;
    while (at < rdata.size()) {
        const std::size_t len = rdata[at];
        if (at + 1 + len > rdata.size()) return std::nullopt;
        const std::string_view s(reinterpret_cast<const char*>(rdata.data() + at + 1), len);
        at += 1 + len;
        if (s.starts_with("ip=")) {
            auto a = sys::parse_socket_addr(s.substr(3));
            if (!a) return std::nullopt;
            addr.addrs.push_back(*a);
        } else if (s.starts_with("relay=")) {
            if (!proto::relay_url_valid(s.substr(6))) return std::nullopt;
            addr.relays.emplace_back(s.substr(6));
        }
    }
    // Held to the bound of the record's text, like a record in any other form.
    return proto::endpoint_addr_bounded(std::move(addr));
}

}  // namespace

sys::SocketAddr mdns_group_v4() {
    return sys::SocketAddr::v4(224, 0, 0, 251, mdns_port);
}

std::string mdns_name(const proto::NodePublicKey& id) {
    return fmt::format("{}.{}.{}", id_label(id), service_label, domain_label);
}

std::vector<std::uint8_t> mdns_query(const proto::NodePublicKey& id) {
    Bytes out;
    put16(out, 0);  // id: zero in mDNS
    put16(out, 0);  // a standard query
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put_name(out, id);
    put16(out, type_txt);
    put16(out, class_in);
    return out;
}

std::vector<std::vector<std::uint8_t>> mdns_response(const std::vector<MdnsRecord>& records) {
    std::vector<Bytes> out;
    Bytes packet;
    std::uint16_t count = 0;
    auto close_packet = [&] {
        if (count == 0) return;
        packet[6] = static_cast<std::uint8_t>(count >> 8);
        packet[7] = static_cast<std::uint8_t>(count);
        out.push_back(std::move(packet));
        packet.clear();
        count = 0;
    };
    for (const auto& r : records) {
        Bytes rr;
        put_name(rr, r.addr.id);
        put16(rr, type_txt);
        put16(rr, class_in);
        put32(rr, r.ttl);
        const std::size_t rdlen_at = rr.size();
        put16(rr, 0);
        const auto canon = proto::endpoint_addr_canonical(r.addr);
        std::vector<std::string> strings;
        for (const auto& a : canon.addrs)
            strings.push_back("ip=" + a.text());
        for (const auto& u : canon.relays)
            if (u.size() <= 255 - 6) strings.push_back("relay=" + u);
        const std::size_t room = mdns_send_bytes - header_bytes;
        for (const auto& s : strings) {
            if (rr.size() + 1 + s.size() > room) break;
            rr.push_back(static_cast<std::uint8_t>(s.size()));
            rr.insert(rr.end(), s.begin(), s.end());
        }
        if (rr.size() == rdlen_at + 2) rr.push_back(0);  // a TXT record holds at least one string
        const auto rdlen = static_cast<std::uint16_t>(rr.size() - rdlen_at - 2);
        rr[rdlen_at] = static_cast<std::uint8_t>(rdlen >> 8);
        rr[rdlen_at + 1] = static_cast<std::uint8_t>(rdlen);
        if (!packet.empty() && packet.size() + rr.size() > mdns_send_bytes) close_packet();
        if (packet.empty()) {
            put16(packet, 0);
            put16(packet, flag_response | flag_authoritative);
            put16(packet, 0);
            put16(packet, 0);
            put16(packet, 0);
            put16(packet, 0);
        }
        packet.insert(packet.end(), rr.begin(), rr.end());
        ++count;
    }
    close_packet();
    return out;
}

std::expected<MdnsMessage, std::string> mdns_decode(std::span<const std::uint8_t> datagram) {
    if (datagram.size() > proto::limits::mdns_packet_bytes) return std::unexpected("datagram too long");
    Reader in(datagram);
    std::uint16_t id, flags, qd, an, ns, ar;
    if (!in.u16(id) || !in.u16(flags) || !in.u16(qd) || !in.u16(an) || !in.u16(ns) || !in.u16(ar))
        return std::unexpected("short header");
    MdnsMessage msg;
    msg.response = (flags & flag_response) != 0;
    // A response's opcode and code must be zero; others are not for us.
    if ((flags & 0x7800) != 0) return msg;
    std::vector<std::string> labels;
    for (std::uint16_t i = 0; i < qd; ++i) {
        std::uint16_t type, klass;
        if (!in.name(labels) || !in.u16(type) || !in.u16(klass)) return std::unexpected("bad question");
        const auto k = static_cast<std::uint16_t>(klass & 0x7FFF);
        if ((type != type_txt && type != type_any) || (k != class_in && k != class_any)) continue;
        if (auto key = our_id(labels);
            key && std::find(msg.questions.begin(), msg.questions.end(), *key) == msg.questions.end())
            msg.questions.push_back(*key);
    }
    for (std::uint16_t i = 0; i < an; ++i) {
        std::uint16_t type, klass, rdlen;
        std::uint32_t ttl;
        if (!in.name(labels) || !in.u16(type) || !in.u16(klass) || !in.u32(ttl) || !in.u16(rdlen))
            return std::unexpected("bad record");
        const std::size_t rdata_at = in.pos();
        if (!in.skip(rdlen)) return std::unexpected("bad record");
        if (!msg.response || type != type_txt || (klass & 0x7FFF) != class_in) continue;
        auto key = our_id(labels);
        if (!key) continue;
        auto addr = read_txt(*key, datagram.subspan(rdata_at, rdlen));
        if (!addr) continue;
        msg.answers.push_back(MdnsRecord{std::move(*addr), ttl});
    }
    // The authority and additional sections hold nothing we use.
    (void)ns;
    (void)ar;
    return msg;
}

}  // namespace vyn::net::discovery
