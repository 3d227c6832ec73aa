#include "vyn/proto/endpoint_addr.hpp"

#include <algorithm>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/hex.hpp"

namespace vyn::proto {

namespace {

using Json = nlohmann::ordered_json;
using Kind = EndpointAddrError::Kind;

std::unexpected<EndpointAddrError> fail(Kind kind, std::string detail = {}) {
    return std::unexpected(EndpointAddrError{kind, std::move(detail)});
}

bool ip_less(const sys::SocketAddr& a, const sys::SocketAddr& b) {
    return std::tie(a.family, a.ip, a.port) < std::tie(b.family, b.ip, b.port);
}

// The fixed bytes of a text with no entries (its id included), and of each
// kind of entry (the comma before it included, one more than the first
// entry needs).
constexpr std::size_t record_frame_bytes = std::string_view(R"({"id":"","addrs":[]})").size() + 64;
constexpr std::size_t ip_entry_bytes = std::string_view(R"(,{"Ip":""})").size();
constexpr std::size_t relay_entry_bytes = std::string_view(R"(,{"Relay":""})").size();
// What an entry of a kind we skip costs at least: "{}" and a comma.
constexpr std::size_t skipped_entry_bytes = 3;

}  // namespace

std::string EndpointAddrError::text() const {
    switch (kind) {
        case Kind::TooLong:
            return fmt::format("endpoint address longer than {} bytes", limits::endpoint_addr_bytes);
        case Kind::Syntax:
            return "endpoint address does not parse: " + detail;
        case Kind::NotObject:
            return "endpoint address is not an object";
        case Kind::BadId:
            return "endpoint address: bad id" + (detail.empty() ? std::string() : " (" + detail + ")");
        case Kind::BadAddrs:
            return "endpoint address: \"addrs\" is not a list";
        case Kind::BadEntry:
            return "endpoint address: bad entry " + detail;
    }
    return "endpoint address: invalid";
}

EndpointAddr endpoint_addr_canonical(EndpointAddr addr) {
    std::sort(addr.addrs.begin(), addr.addrs.end(), ip_less);
    addr.addrs.erase(std::unique(addr.addrs.begin(), addr.addrs.end()), addr.addrs.end());
    std::sort(addr.relays.begin(), addr.relays.end());
    addr.relays.erase(std::unique(addr.relays.begin(), addr.relays.end()), addr.relays.end());
    return addr;
}

bool endpoint_addr_equal(const EndpointAddr& a, const EndpointAddr& b) {
    if (!(a.id == b.id)) return false;
    auto ca = endpoint_addr_canonical(a), cb = endpoint_addr_canonical(b);
    return ca.addrs == cb.addrs && ca.relays == cb.relays;
}

EndpointAddr endpoint_addr_bounded(EndpointAddr addr) {
    addr = endpoint_addr_canonical(std::move(addr));
    // The bytes of the text so far: the frame with its id, "]}" included.
    std::size_t bytes = record_frame_bytes;
    bool first = true, room = true;
    const auto fits = [&](std::size_t entry_bytes, std::size_t value_bytes) {
        // The comma is counted from the second entry on.
        const std::size_t more = entry_bytes - (first ? 1 : 0) + value_bytes;
        if (!room || bytes + more > limits::endpoint_addr_bytes) return room = false;
        bytes += more;
        first = false;
        return true;
    };
    std::size_t kept = 0;
    while (kept < addr.addrs.size() && fits(ip_entry_bytes, addr.addrs[kept].text().size()))
        ++kept;
    addr.addrs.resize(kept);
    std::vector<std::string> relays;
    for (auto& r : addr.relays)
        if (relay_url_valid(r) && fits(relay_entry_bytes, r.size())) relays.push_back(std::move(r));
    addr.relays = std::move(relays);
    return addr;
}

std::string endpoint_addr_text(const EndpointAddr& addr) {
    const auto c = endpoint_addr_bounded(addr);
    std::string out = R"({"id":")" + public_key_hex(c.id) + R"(","addrs":[)";
    bool first = true;
    const auto entry = [&](std::string_view kind, std::string_view value) {
        out += fmt::format(R"({}{{"{}":"{}"}})", first ? "" : ",", kind, value);
        first = false;
    };
    for (const auto& a : c.addrs)
        entry("Ip", a.text());
    for (const auto& r : c.relays)
        entry("Relay", r);
    out += "]}";
    return out;
}

std::expected<EndpointAddr, EndpointAddrError> endpoint_addr_from_json(const Json& doc) {
    if (!doc.is_object()) return fail(Kind::NotObject);
    auto id_it = doc.find("id");
    if (id_it == doc.end() || !id_it->is_string()) return fail(Kind::BadId, "missing");
    const auto& id_text = id_it->get_ref<const std::string&>();
    if (id_text.size() != 64 || !is_lower_hex(id_text)) return fail(Kind::BadId, "not 64 lower-case hex");
    auto key = public_key_from_hex(id_text);
    if (!key) return fail(Kind::BadId, key.error().text());

    EndpointAddr out{*key, {}, {}};
    auto addrs_it = doc.find("addrs");
    if (addrs_it == doc.end() || addrs_it->is_null()) return out;
    if (!addrs_it->is_array()) return fail(Kind::BadAddrs);

    // The strings a document holds are what its text would be: bound them
    // before keeping any, without writing the document out.
    std::size_t bytes = record_frame_bytes;
    const auto over = [&] { return bytes > limits::endpoint_addr_bytes; };
    std::size_t index = 0;
    for (const auto& entry : *addrs_it) {
        const std::size_t at = index++;
        if (!entry.is_object()) return fail(Kind::BadEntry, fmt::format("{}: not an object", at));
        auto ip = entry.find("Ip");
        auto relay = entry.find("Relay");
        if (ip != entry.end() && relay != entry.end())
            return fail(Kind::BadEntry, fmt::format("{}: both Ip and Relay", at));
        if (ip != entry.end()) {
            if (!ip->is_string()) return fail(Kind::BadEntry, fmt::format("{}: Ip is not text", at));
            const auto& text = ip->get_ref<const std::string&>();
            bytes += ip_entry_bytes + text.size();
            if (over()) return fail(Kind::TooLong);
            auto parsed = sys::parse_socket_addr(text);
            if (!parsed) return fail(Kind::BadEntry, fmt::format("{}: Ip is not a socket address", at));
            out.addrs.push_back(*parsed);
        } else if (relay != entry.end()) {
            if (!relay->is_string()) return fail(Kind::BadEntry, fmt::format("{}: Relay is not text", at));
            const auto& text = relay->get_ref<const std::string&>();
            bytes += relay_entry_bytes + text.size();
            if (over()) return fail(Kind::TooLong);
            if (!relay_url_valid(text))
                return fail(Kind::BadEntry, fmt::format("{}: Relay is not a URL", at));
            out.relays.push_back(text);
        } else {
            bytes += skipped_entry_bytes;
            if (over()) return fail(Kind::TooLong);
        }
    }
    return endpoint_addr_canonical(std::move(out));
}

std::expected<EndpointAddr, EndpointAddrError> endpoint_addr_parse(std::string_view text) {
    if (text.size() > limits::endpoint_addr_bytes) return fail(Kind::TooLong);
    auto doc = json_read<Json>(text, {DuplicateKeys::Refused});
    if (!doc) return fail(Kind::Syntax, doc.error().text_without_input());
    return endpoint_addr_from_json(*doc);
}

Json endpoint_addr_to_json(const EndpointAddr& addr) {
    // The text is the canonical form (and bounded); its parse has keys in its order.
    return Json::parse(endpoint_addr_text(addr));
}

bool relay_url_valid(std::string_view url) {
    // Relay URLs go into the text unescaped, so only characters that need no
    // escaping in JSON (and that a URL holds) pass.
    if (url.empty()) return false;
    return std::all_of(url.begin(), url.end(),
                       [](char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

std::string_view addr_family_label(const EndpointAddr& addr) {
    bool v4 = false, v6 = false;
    for (const auto& a : addr.addrs)
        (a.family == sys::SocketAddr::Family::V4 ? v4 : v6) = true;
    if (v4 && v6) return "IPv4+IPv6";
    if (v4) return "IPv4-only";
    if (v6) return "IPv6-only";
    return "none";
}

}  // namespace vyn::proto
