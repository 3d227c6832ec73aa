/*
 * Converts the knock store to JSON text and back. The word tables and field tables below define
 * the stored format and serve both directions. Reading parses the text while refusing repeated
 * known keys, checks that the root is an object, renames a legacy key, and then decodes; that
 * order matters, because the decoder knows only the current key name. Writing encodes the record
 * and dumps it, turning an encoding failure into an error value. The same word tables also supply
 * the public word functions.
 */
#include "vyn/policy/knock/knock_records.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::proto {

using namespace vyn::policy::knock;

// These words are what the file contains. Changing one makes stored files with the old word
// unreadable, and a new enumerator needs an entry here before it can be stored.
template <>
struct EnumWords<TargetTier> {
    static constexpr std::array words{std::pair{TargetTier::Endpoint, std::string_view("endpoint")},
                                      std::pair{TargetTier::Node, std::string_view("node")}};
};
// Holds all states, not just Pending, since settled and expired knocks stay in the store and are
// written along with the rest.
template <>
struct EnumWords<KnockState> {
    static constexpr std::array words{std::pair{KnockState::Pending, std::string_view("pending")},
                                      std::pair{KnockState::Approved, std::string_view("approved")},
                                      std::pair{KnockState::Denied, std::string_view("denied")},
                                      std::pair{KnockState::Expired, std::string_view("expired")}};
};
template <>
struct EnumWords<KnockProvenance> {
    static constexpr std::array words{
        std::pair{KnockProvenance::HandshakeStamped, std::string_view("handshake-stamped")},
        std::pair{KnockProvenance::RedeemMutualRequest, std::string_view("redeem-mutual-request")}};
};
// The form decides which length rule secret_is_well_formed applies to a code, so a stored word
// must map back to the same form.
template <>
struct EnumWords<CodeForm> {
    static constexpr std::array words{std::pair{CodeForm::Legacy, std::string_view("legacy")},
                                      std::pair{CodeForm::Sealed, std::string_view("sealed")}};
};
template <>
struct EnumWords<PreAuthKey> {
    static constexpr std::array words{std::pair{PreAuthKey::Knock, std::string_view("knock")},
                                      std::pair{PreAuthKey::Code, std::string_view("code")}};
};
template <>
struct EnumWords<Directionality> {
    static constexpr std::array words{std::pair{Directionality::OneWay, std::string_view("one-way")},
                                      std::pair{Directionality::Mutual, std::string_view("mutual")}};
};
// knock_consume_pre_auths turns requests-reverse into a Reverse grant and any other side into an
// OwnSide grant.
template <>
struct EnumWords<PreAuthSide> {
    static constexpr std::array words{
        std::pair{PreAuthSide::OpensOwnSide, std::string_view("opens-own-side")},
        std::pair{PreAuthSide::RequestsReverse, std::string_view("requests-reverse")}};
};

// Null reads as absent only where the member is optional (the codec reads a
// null optional as none); anywhere else it is a type error.
template <>
struct Codec<Knock> {
    // The flags and the list of surfaces may be missing from the file and then read as false or
    // empty. A missing target_node means the knock was not sent to another node, which is what
    // makes it answerable here. A record without provenance reads as HandshakeStamped.
    static constexpr auto fields = std::tuple{
        field("id", &Knock::id),
        field("knocker", &Knock::knocker),
        field("knocker_node", &Knock::knocker_node),
        field("target", &Knock::target),
        field("tier", &Knock::tier),
        field("surfaces", &Knock::surfaces, omitted, default_empty),
        field("mutual", &Knock::mutual, omitted, default_empty),
        field("outbound", &Knock::outbound, omitted, default_empty),
        field("target_node", &Knock::target_node, omitted, default_none),
        field("receipt_ms", &Knock::receipt_ms, omitted, default_none),
        field("as_user", &Knock::as_user, omitted, default_empty),
        field("created_ms", &Knock::created_ms),
        field("expires_ms", &Knock::expires_ms),
        field("state", &Knock::state),
        field("answered", &Knock::answered, omitted, default_none),
        field("provenance", &Knock::provenance, always, default_value(KnockProvenance::HandshakeStamped)),
    };
};

// Nested inside a code and optional there. Being an object of its own, it also needs its own row
// in listed_keys.
template <>
struct Codec<MonicImprint> {
    static constexpr auto fields = std::tuple{
        field("owner", &MonicImprint::owner),
        field("text", &MonicImprint::text),
    };
};

template <>
struct Codec<KnockCode> {
    // The defaults decide how a record lacking the later keys is read: a code without a form is
    // Legacy and so gets the minimum-length rule, one without a directionality is OneWay, and one
    // without admit_node does not admit the node. A code without consumed_by is still unspent.
    static constexpr auto fields = std::tuple{
        field("code", &KnockCode::code),
        field("target", &KnockCode::target),
        field("tier", &KnockCode::tier),
        field("surfaces", &KnockCode::surfaces, omitted, default_empty),
        field("created_ms", &KnockCode::created_ms),
        field("expires_ms", &KnockCode::expires_ms),
        field("consumed_by", &KnockCode::consumed_by, omitted, default_none),
        field("monic", &KnockCode::monic, omitted, default_none),
        field("directionality", &KnockCode::directionality, always, default_value(Directionality::OneWay)),
        field("form", &KnockCode::form, always, default_value(CodeForm::Legacy)),
        field("admit_node", &KnockCode::admit_node, always, default_empty),
    };
};

// Arrival rows are stored with the rest, so the limit in knock_arrival_admit survives a reload.
template <>
struct Codec<ArrivalRow> {
    static constexpr auto fields = std::tuple{
        field("node", &ArrivalRow::node),
        field("ts_ms", &ArrivalRow::ts_ms),
    };
};

template <>
struct Codec<MutualPreAuth> {
    // An entry without a kind is read as waiting on a knock, which fits the older key name
    // "knock_id". A missing consumed flag means the entry is still open. A missing answerer_node
    // reads as empty, and such an entry cannot be matched by pre_auth_consume_answer.
    static constexpr auto fields = std::tuple{
        field("kind", &MutualPreAuth::kind, always, default_value(PreAuthKey::Knock)),
        field("key_id", &MutualPreAuth::key_id),
        field("side", &MutualPreAuth::side, always, default_value(PreAuthSide::OpensOwnSide)),
        field("owner", &MutualPreAuth::owner),
        field("subject", &MutualPreAuth::subject),
        field("surfaces", &MutualPreAuth::surfaces, omitted, default_empty),
        field("answerer_node", &MutualPreAuth::answerer_node, omitted, default_empty),
        field("consumed", &MutualPreAuth::consumed, omitted, default_empty),
    };
};

// The first four fields are the ones consumed_exchange_find compares; reverse_requested is the
// result kept alongside them.
template <>
struct Codec<ConsumedExchange> {
    static constexpr auto fields = std::tuple{
        field("code", &ConsumedExchange::code),
        field("rec_id", &ConsumedExchange::rec_id),
        field("redeemer", &ConsumedExchange::redeemer),
        field("origin_node", &ConsumedExchange::origin_node),
        field("reverse_requested", &ConsumedExchange::reverse_requested),
    };
};

template <>
struct Codec<KnockStore> {
    // Each list may be absent, so the text {} reads as an empty store. A new list needs a field
    // here and a row in listed_keys, or repeated keys in its records would go unnoticed.
    static constexpr auto fields = std::tuple{
        field("knocks", &KnockStore::knocks, omitted, default_empty),
        field("codes", &KnockStore::codes, omitted, default_empty),
        field("arrivals", &KnockStore::arrivals, omitted, default_empty),
        field("pre_auths", &KnockStore::pre_auths, omitted, default_empty),
        field("consumed_exchanges", &KnockStore::consumed_exchanges, omitted, default_empty),
    };
};

}  // namespace vyn::proto

namespace vyn::policy::knock {

namespace {

constexpr std::string_view legacy_key_id = "knock_id";

// Where each record stands in the document, and the keys it lists: a repeat
// of one of those keys is refused, any other key may repeat (and is dropped).
const std::vector<store::ListedKeys>& listed_keys() {
    // Built on first use and then shared. The empty path is the root object, and # stands for any
    // index of an array.
    static const std::vector<store::ListedKeys> records = [] {
        auto pre_auth = store::record_field_names<MutualPreAuth>();
        // The older name has to be listed too. Otherwise a pre-authorisation with two "knock_id"
        // keys would pass the repeat check, and one of the two values would be dropped without an
        // error.
        pre_auth.push_back(legacy_key_id);
        return std::vector<store::ListedKeys>{
            {"", store::record_field_names<KnockStore>()},
            {"/knocks/#", store::record_field_names<Knock>()},
            {"/codes/#", store::record_field_names<KnockCode>()},
            {"/codes/#/monic", store::record_field_names<MonicImprint>()},
            {"/arrivals/#", store::record_field_names<ArrivalRow>()},
            {"/pre_auths/#", std::move(pre_auth)},
            {"/consumed_exchanges/#", store::record_field_names<ConsumedExchange>()},
        };
    }();
    return records;
}

// An older writer named a pre-authorisation's key "knock_id": read it as
// key_id. Both in one object are one field given twice.
std::expected<void, std::string> read_legacy_key_ids(proto::Json& doc) {
    auto list = doc.find("pre_auths");
    // A missing list is fine, and one of the wrong type is left for the decoder to refuse; the
    // same goes for elements that are not objects.
    if (list == doc.end() || !list->is_array()) return {};
    for (std::size_t i = 0; i < list->size(); ++i) {
        proto::Json& pre_auth = (*list)[i];
        if (!pre_auth.is_object() || !pre_auth.contains(legacy_key_id)) continue;
        // The error gives the position and the key names but not the values. Choosing one value
        // over the other could tie the entry to the wrong knock.
        if (pre_auth.contains("key_id"))
            return std::unexpected(
                fmt::format("field `pre_auths[{}].key_id` given twice (also as `knock_id`)", i));
        // The value is moved out before its key is erased. {"knock_id": "k1", "owner": "a"}
        // becomes {"key_id": "k1", "owner": "a"}, which the decoder reads like a current record.
        proto::Json value = std::move(pre_auth[std::string(legacy_key_id)]);
        pre_auth.erase(std::string(legacy_key_id));
        pre_auth["key_id"] = std::move(value);
    }
    return {};
}

}  // namespace

// This and the functions below look words up in the tables above, so displayed words and stored
// words cannot drift apart.
std::string_view target_tier_word(TargetTier v) {
    return proto::enum_word(v);
}
std::string_view knock_state_word(KnockState v) {
    return proto::enum_word(v);
}
std::string_view knock_provenance_word(KnockProvenance v) {
    return proto::enum_word(v);
}
std::string_view code_form_word(CodeForm v) {
    return proto::enum_word(v);
}
std::string_view pre_auth_key_word(PreAuthKey v) {
    return proto::enum_word(v);
}
std::string_view directionality_word(Directionality v) {
    return proto::enum_word(v);
}
std::string_view pre_auth_side_word(PreAuthSide v) {
    return proto::enum_word(v);
}

std::expected<KnockStore, std::string> knock_store_parse(std::string_view text) {
    // The file holds live codes: no error text quotes what was read.
    auto doc = store::parse_stored_json_listed(text, listed_keys());
    // Uses the variant of the error text that leaves the input out, since a syntax error may lie
    // right beside a code.
    if (!doc) return std::unexpected(doc.error().text_without_input());
    if (!doc->is_object()) return std::unexpected("expected struct KnockStore, a JSON object");
    // Changes the parsed document in place and must run before decoding, as the field table has no
    // "knock_id".
    if (auto legacy = read_legacy_key_ids(*doc); !legacy) return std::unexpected(legacy.error());
    auto store = proto::decode_record<KnockStore>(*doc);
    if (!store) return std::unexpected(store.error().text());
    return std::move(*store);
}

// Strict handling makes invalid UTF-8 an error; replacing or skipping the bad bytes would store a
// different text from the one in memory, and an id or code changed that way would no longer match.
std::expected<std::string, std::string> knock_store_render(const KnockStore& store) {
    try {
        // Not ASCII-escaped: only '"', '\' and the characters below U+0020 are escaped.
        return proto::encode_record(store).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        // A fixed message is returned because the library's own can include a byte of the
        // offending text.
        return std::unexpected("a text of the knock store is not valid UTF-8");
    }
}

}  // namespace vyn::policy::knock
