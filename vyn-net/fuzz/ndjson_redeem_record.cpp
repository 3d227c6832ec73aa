// The redeem feed's decoder of redeem records, fed the redeeming node.
// Besides the decoder's properties and the claim's: the code never shows in
// the error of a line that does not decode, nor in a record's debug form.
#include "peer_request_properties.hpp"
#include "vyn/net/redeemmsg/redeemmsg.hpp"

#include <optional>
#include <string>

namespace {

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The code with every letter and digit swapped for another of its class (hex
// digits stay hex digits), so the twin line fails the same way.
std::string twin_of(std::string_view code) {
    std::string out(code);
    for (char& c : out) {
        if (c >= '0' && c <= '9')
            c = static_cast<char>('0' + (c - '0' + 5) % 10);
        else if (c >= 'a' && c <= 'f')
            c = static_cast<char>('a' + (c - 'a' + 3) % 6);
        else if (c >= 'A' && c <= 'F')
            c = static_cast<char>('A' + (c - 'A' + 3) % 6);
        else if (c >= 'g' && c <= 'z')
            c = static_cast<char>('g' + (c - 'g' + 10) % 20);
        else if (c >= 'G' && c <= 'Z')
            c = static_cast<char>('G' + (c - 'G' + 10) % 20);
    }
    return out;
}

// The code may equal words the error carries anyway (its own texts, another
// key's value: `"code":"redeem"` beside `"kind":"redeem"`). It is shown only
// when the error holds it more often than the same line's error does with the
// code swapped for its twin, since that is where the code itself went in.
// The line with the value of every `"code"` key swapped for `value`, however
// it is spaced; none when no such key is written plainly.
std::optional<std::string> with_code_value(std::string_view line, std::string_view value) {
    const auto blank = [&](std::size_t at) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        return at;
    };
    std::string out;
    std::size_t copied = 0;
    bool found = false;
    for (auto key = line.find("\"code\""); key != std::string_view::npos; key = line.find("\"code\"", key + 1)) {
        std::size_t at = blank(key + 6);
        if (at >= line.size() || line[at] != ':') continue;
        at = blank(at + 1);
        if (at >= line.size() || line[at] != '"') continue;
        std::size_t end = at + 1;
        while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
        if (end >= line.size()) continue;
        out.append(line.substr(copied, at - copied));
        out += nlohmann::json(std::string(value)).dump();
        copied = end + 1;
        key = end;
        found = true;
    }
    if (!found) return std::nullopt;
    out.append(line.substr(copied));
    return out;
}

// The code may equal words the error carries anyway (its own texts, another
// key's value: `"code":"redeem"` beside `"kind":"redeem"`). It is shown only
// when the error holds it more often than the same line's error does with the
// code swapped for its twin, since that is where the code itself went in.
bool error_shows_code(std::string_view line, std::string_view code, std::string_view error) {
    if (error.find(code) == std::string_view::npos) return false;
    const std::string twin = twin_of(code);
    const auto twin_line = with_code_value(line, twin);
    // A code the twin cannot tell apart, or a key written some other way, is
    // held to the plain rule.
    if (twin == code || !twin_line) return true;
    const auto again = vyn::net::wire::ndjson_decode_line<vyn::net::wire::RedeemRecord>(*twin_line);
    // Only the code made the line fail: an error that holds it shows it.
    if (again) return true;
    return count_of(error, code) > count_of(again.error().text(), code);
}

}  // namespace

VYN_FUZZ_TARGET(ndjson_redeem_record) {
    using vyn::net::wire::RedeemRecord;
    vyn::fuzz::check_claim_never_changes<RedeemRecord>(data, size, "redeemer_node_claimed");
    const std::string_view bytes = vyn::fuzz::cut_stream(data, size).bytes;
    std::size_t from = 0;
    for (auto lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', from)) {
        const std::string_view line = bytes.substr(from, lf - from);
        from = lf + 1;
        const auto object = nlohmann::json::parse(line, nullptr, false);
        if (!object.is_object() || !object.contains("code") || !object["code"].is_string()) continue;
        const auto code = object["code"].get<std::string>();
        // A code too short to tell from the texts' own words, or one that is
        // also a key of the line (an error may name a key), proves nothing.
        if (code.size() < 6 || line.find("\"" + code + "\":") != std::string_view::npos) continue;
        const auto record = vyn::net::wire::ndjson_decode_line<RedeemRecord>(line);
        // The debug form may hold the code's characters anyway (its own
        // words, or the id and the comma after it when the code is
        // "redeem-<id>,"): it shows the code only if it changes with it.
        if (record) {
            RedeemRecord other = *record;
            other.code += '0';
            VYN_FUZZ_CHECK(vyn::net::wire::redeem_record_safe_form(*record) ==
                               vyn::net::wire::redeem_record_safe_form(other),
                           "the debug form never shows the code");
        } else {
            VYN_FUZZ_CHECK(!error_shows_code(line, code, record.error().text()), "an error never shows the code");
        }
    }
    return vyn::fuzz::check_ndjson_decoder<RedeemRecord>(data, size);
}
