#include "vyn/net/discovery/addr_record.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::discovery {

namespace {

namespace limits = proto::limits;

std::string bencode_string(std::string_view s) {
    return fmt::format("{}:{}", s.size(), s);
}

// The one byte string the value must be: "<len>:<bytes>" and nothing after.
std::optional<std::string_view> bdecode_string(std::string_view v) {
    const auto colon = v.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 4) return std::nullopt;
    if (v[0] == '0' && colon != 1) return std::nullopt;
    std::size_t len = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + colon, len);
    if (ec != std::errc() || end != v.data() + colon) return std::nullopt;
    if (v.size() - colon - 1 != len) return std::nullopt;
    return v.substr(colon + 1);
}

std::string record_value(const proto::EndpointAddr& addr, std::int64_t at) {
    return bencode_string(fmt::format(R"({{"at":{},"addr":{}}})", at, proto::endpoint_addr_text(addr)));
}

AddrRecordError fail(AddrRecordError::Kind kind, std::string detail = {}) {
    return AddrRecordError{kind, std::move(detail)};
}

}  // namespace

bool addr_is_public(const sys::SocketAddr& addr) {
    const auto& ip = addr.ip;
    auto v4_public = [](std::uint8_t a, std::uint8_t b) {
        return !(a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && (b & 0xf0) == 16) ||
                 (a == 192 && b == 168));
    };
    if (addr.family == sys::SocketAddr::Family::V4) return v4_public(ip[0], ip[1]);
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as the IPv4 one.
    const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                        ip[10] == 0xff && ip[11] == 0xff;
    if (mapped) return v4_public(ip[12], ip[13]);
    const bool low = std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; });
    if (low && ip[15] <= 1) return false;                    // :: and ::1
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // fe80::/10
    if ((ip[0] & 0xfe) == 0xfc) return false;                // fc00::/7
    return true;
}

proto::EndpointAddr addr_record_public(proto::EndpointAddr addr) {
    std::erase_if(addr.addrs, [](const sys::SocketAddr& a) { return !addr_is_public(a); });
    return addr;
}

std::string AddrRecordError::text() const {
    std::string_view what;
    switch (kind) {
        case Kind::TooLarge: what = "too large"; break;
        case Kind::OtherSalt: what = "not a vyn record"; break;
        case Kind::Foreign: what = "signed for another id"; break;
        case Kind::BadSignature: what = "bad signature"; break;
        case Kind::Malformed: what = "malformed"; break;
        case Kind::Stale: what = "stale"; break;
        case Kind::Future: what = "dated in the future"; break;
    }
    return detail.empty() ? fmt::format("address record: {}", what)
                          : fmt::format("address record: {} ({})", what, detail);
}

std::string addr_record_signed_bytes(std::string_view salt, std::int64_t seq, std::string_view value) {
    std::string out;
    if (!salt.empty()) out = "4:salt" + bencode_string(salt);
    out += fmt::format("3:seqi{}e1:v", seq);
    out += value;
    return out;
}

AddrRecordItem addr_record_sign(const proto::NodeSigningKey& key, const proto::EndpointAddr& addr, std::int64_t at) {
    auto kept = proto::endpoint_addr_canonical(addr);
    std::string value = record_value(kept, at);
    // Fewer addresses until the value fits the table's bound: direct ones
    // go first, since a relay reaches the node from anywhere.
    while (value.size() > limits::addr_record_bytes && (!kept.addrs.empty() || !kept.relays.empty())) {
        if (!kept.addrs.empty())
            kept.addrs.pop_back();
        else
            kept.relays.pop_back();
        value = record_value(kept, at);
    }
    AddrRecordItem item;
    item.key = proto::public_key_bytes(key.public_key());
    item.seq = at;
    item.value = std::move(value);
    const auto signed_bytes = addr_record_signed_bytes(item.salt, item.seq, item.value);
    item.sig = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size()));
    return item;
}

AddrRecordItem addr_record_sign_shared(const proto::NodeSigningKey& key, const proto::EndpointAddr& own,
                                       const proto::EndpointAddr& stored, std::int64_t at) {
    // The others' entries this record may carry, relays first: a relay
    // reaches its holder from anywhere.
    std::vector<std::string> relays;
    std::vector<sys::SocketAddr> addrs;
    for (const auto& r : stored.relays)
        if (std::find(own.relays.begin(), own.relays.end(), r) == own.relays.end() &&
            std::find(relays.begin(), relays.end(), r) == relays.end())
            relays.push_back(r);
    for (const auto& a : stored.addrs)
        if (std::find(own.addrs.begin(), own.addrs.end(), a) == own.addrs.end() &&
            std::find(addrs.begin(), addrs.end(), a) == addrs.end())
            addrs.push_back(a);
    // The most of them that fit beside all of ours; at most a few dozen
    // entries, so counting down is cheap.
    for (std::size_t n = relays.size() + addrs.size(); n > 0; --n) {
        proto::EndpointAddr merged = own;
        for (std::size_t i = 0; i < n; ++i)
            if (i < relays.size())
                merged.relays.push_back(relays[i]);
            else
                merged.addrs.push_back(addrs[i - relays.size()]);
        merged = proto::endpoint_addr_canonical(std::move(merged));
        // The table's bound is well inside the address text's own, so a
        // record that fits keeps every entry.
        if (record_value(merged, at).size() <= limits::addr_record_bytes) return addr_record_sign(key, merged, at);
    }
    return addr_record_sign(key, own, at);
}

bool addr_record_holds(const proto::EndpointAddr& stored, const proto::EndpointAddr& own) {
    return std::all_of(own.addrs.begin(), own.addrs.end(),
                       [&](const sys::SocketAddr& a) {
                           return std::find(stored.addrs.begin(), stored.addrs.end(), a) != stored.addrs.end();
                       }) &&
           std::all_of(own.relays.begin(), own.relays.end(), [&](const std::string& r) {
               return std::find(stored.relays.begin(), stored.relays.end(), r) != stored.relays.end();
           });
}

std::expected<proto::EndpointAddr, AddrRecordError> addr_record_read(const AddrRecordItem& item,
                                                                     const proto::NodePublicKey& wanted,
                                                                     std::int64_t now) {
    using K = AddrRecordError::Kind;
    if (item.value.size() > limits::addr_record_bytes)
        return std::unexpected(fail(K::TooLarge, fmt::format("{} bytes", item.value.size())));
    if (item.salt != addr_record_salt) return std::unexpected(fail(K::OtherSalt));
    if (item.key != proto::public_key_bytes(wanted)) return std::unexpected(fail(K::Foreign));
    const auto signed_bytes = addr_record_signed_bytes(item.salt, item.seq, item.value);
    if (!proto::public_key_verify(
            wanted, std::span(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size()),
            std::span<const std::uint8_t, 64>(item.sig)))
        return std::unexpected(fail(K::BadSignature));
    auto text = bdecode_string(item.value);
    if (!text) return std::unexpected(fail(K::Malformed, "not one byte string"));
    // Repeated keys, nesting past the bound and bad syntax are refused by the one reader.
    auto parsed = proto::json_read<nlohmann::ordered_json>(*text);
    if (!parsed || !parsed->is_object()) return std::unexpected(fail(K::Malformed, "not a JSON object"));
    const auto& doc = *parsed;
    auto at = doc.find("at");
    auto addr_doc = doc.find("addr");
    if (at == doc.end() || !at->is_number_integer() || addr_doc == doc.end())
        return std::unexpected(fail(K::Malformed, "no time or no address"));
    const auto when = at->get<std::int64_t>();
    // The time is the signed sequence number too, so neither can be moved alone.
    if (when != item.seq) return std::unexpected(fail(K::Malformed, "time is not the sequence number"));
    auto addr = proto::endpoint_addr_from_json(*addr_doc);
    if (!addr) return std::unexpected(fail(K::Malformed, addr.error().text()));
    if (!(addr->id == wanted)) return std::unexpected(fail(K::Foreign));
    if (now - when > limits::addr_record_max_age.count())
        return std::unexpected(fail(K::Stale, fmt::format("{} s old", now - when)));
    if (when - now > limits::addr_record_future_slack.count())
        return std::unexpected(fail(K::Future, fmt::format("{} s ahead", when - now)));
    return std::move(*addr);
}

}  // namespace vyn::net::discovery
