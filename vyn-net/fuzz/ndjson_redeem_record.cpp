// The redeem feed's decoder of redeem records, fed the redeeming node.
// Besides the decoder's properties and the claim's: the code never shows in
// the error of a line that does not decode, nor in a record's debug form.
#include "peer_request_properties.hpp"
#include "vyn/net/redeemmsg/redeemmsg.hpp"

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
        if (record)
            VYN_FUZZ_CHECK(vyn::net::wire::redeem_record_safe_form(*record).find(code) == std::string::npos ||
                               record->id.find(code) != std::string::npos ||
                               record->redeemer.find(code) != std::string::npos ||
                               record->kind.find(code) != std::string::npos,
                           "the debug form never shows the code");
        else
            VYN_FUZZ_CHECK(record.error().text().find(code) == std::string::npos,
                           "an error never shows the code");
    }
    return vyn::fuzz::check_ndjson_decoder<RedeemRecord>(data, size);
}
