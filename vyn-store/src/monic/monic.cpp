/*
 * Converts monics and their triggers between structs and JSON text. Reading parses the text
 * against a list of known keys, then takes the fields one by one and returns the first problem as
 * a message. An older record form, keyed by peer, is read separately and turned into a monic with
 * a single sender trigger. Writing builds a JSON value and dumps it through one function that
 * turns exceptions into errors. Enum values travel as words from two tables that serve both
 * directions.
 */
#include "vyn/store/monic/monic.hpp"

#include <array>

#include "vyn/store/strict_json.hpp"

namespace vyn::store {

namespace {

// A word's position is the numeric value of its enumerator, because the lookups below cast between
// the two. Reordering this table, or the enum alone, would change the meaning of stored records:
// "clone" at index 2 reads back as the enumerator with value 2.
constexpr std::array<std::string_view, 3> monic_origin_words = {"manual", "knock-approve", "clone"};
// Tied to the values of TriggerKind in the same way.
constexpr std::array<std::string_view, 5> trigger_kind_words = {"sender", "content", "json", "user-input",
                                                                "agent-output"};

using MonicFail = std::unexpected<std::string>;

std::string monic_quoted(std::string_view key) {
    std::string quoted(1, '"');
    quoted.append(key).push_back('"');
    return quoted;
}

// A required key: missing or of another type refuses the record.
std::expected<const Json*, std::string> monic_required(const Json& object, std::string_view key) {
    // The returned pointer leads into the object, which therefore has to stay alive and unchanged
    // while the pointer is used.
    auto it = object.find(key);
    if (it == object.end()) return MonicFail("missing key " + monic_quoted(key));
    return &*it;
}

std::expected<std::string, std::string> monic_string(const Json& object, std::string_view key) {
    auto v = monic_required(object, key);
    if (!v) return MonicFail(v.error());
    if (!(*v)->is_string()) return MonicFail(monic_quoted(key) + " is not a string");
    return (*v)->get<std::string>();
}

// An integer written with digits only, 0 to 2^64-1: the reader keeps those as
// unsigned; a negative number, a fraction or an exponent form is another type.
std::expected<std::uint64_t, std::string> monic_millis(const Json& object, std::string_view key) {
    auto v = monic_required(object, key);
    if (!v) return MonicFail(v.error());
    if (!(*v)->is_number_unsigned())
        return MonicFail(monic_quoted(key) + " is not an integer from 0 to 2^64-1");
    return (*v)->get<std::uint64_t>();
}

std::expected<MonicOrigin, std::string> monic_origin_field(const Json& object) {
    auto word = monic_string(object, "origin");
    if (!word) return MonicFail(word.error());
    auto origin = monic_origin_from_word(*word);
    if (!origin) return MonicFail("unknown origin " + monic_quoted(*word));
    return *origin;
}

// Kind and pattern are required. Regex may be absent and then keeps the default of Trigger, but a
// value of another type, null included, refuses the trigger.
std::expected<Trigger, std::string> trigger_from_json(const Json& object) {
    if (!object.is_object()) return MonicFail("a trigger is not an object");
    Trigger trigger;
    auto word = monic_string(object, "kind");
    if (!word) return MonicFail(word.error());
    auto kind = trigger_kind_from_word(*word);
    if (!kind) return MonicFail("unknown trigger kind " + monic_quoted(*word));
    trigger.kind = *kind;
    auto pattern = monic_string(object, "pattern");
    if (!pattern) return MonicFail(pattern.error());
    trigger.pattern = std::move(*pattern);
    if (auto it = object.find("regex"); it != object.end()) {
        if (!it->is_boolean()) return MonicFail("\"regex\" is not a boolean");
        trigger.regex = it->get<bool>();
    }
    return trigger;
}

// One bad trigger refuses the whole list, so a monic is not loaded with part of its conditions
// missing.
std::expected<std::vector<Trigger>, std::string> triggers_from_json(const Json& array) {
    if (!array.is_array()) return MonicFail("\"triggers\" is not an array");
    std::vector<Trigger> triggers;
    triggers.reserve(array.size());
    for (const Json& item : array) {
        auto trigger = trigger_from_json(item);
        if (!trigger) return MonicFail(trigger.error());
        triggers.push_back(std::move(*trigger));
    }
    return triggers;
}

// These lists repeat the key names that the readers below look up and go to the parser with the
// place of each record. A new field has to be added both here and in its reader.
const std::array<std::string_view, 3> trigger_keys = {"kind", "pattern", "regex"};
const std::array<std::string_view, 5> monic_keys = {"id", "triggers", "text", "set_ms", "origin"};
const std::array<std::string_view, 4> legacy_keys = {"peer", "text", "set_ms", "origin"};

std::expected<Json, std::string> monic_document(std::string_view text, std::span<const ListedKeys> records) {
    auto doc = parse_stored_json_listed(text, records);
    if (!doc) return MonicFail(doc.error().text());
    if (!doc->is_object()) return MonicFail("not an object");
    return std::move(*doc);
}

// The regex flag is written even when false, though the reader accepts a trigger without it.
Json trigger_to_json(const Trigger& t) {
    Json j = Json::object();
    j["kind"] = trigger_kind_word(t.kind);
    j["pattern"] = t.pattern;
    j["regex"] = t.regex;
    return j;
}

Json triggers_to_json(const std::vector<Trigger>& triggers) {
    Json j = Json::array();
    for (const Trigger& t : triggers)
        j.push_back(trigger_to_json(t));
    return j;
}

Json monic_to_json(const Monic& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["triggers"] = triggers_to_json(m.triggers);
    j["text"] = m.text;
    j["set_ms"] = m.set_ms;
    j["origin"] = monic_origin_word(m.origin);
    return j;
}

// dump throws when a string is not valid UTF-8. Catching it here lets the render functions report
// that as an error value.
std::expected<std::string, std::string> monic_dump(const Json& j, JsonLayout layout) {
    try {
        return layout == JsonLayout::Indented ? j.dump(2) : j.dump();
    } catch (const nlohmann::json::exception& e) {
        return MonicFail(e.what());
    }
}

}  // namespace

std::string_view monic_origin_word(MonicOrigin origin) {
    return monic_origin_words[static_cast<std::size_t>(origin)];
}

// The match is exact, including case: "clone" is found, "Clone" is not.
std::optional<MonicOrigin> monic_origin_from_word(std::string_view word) {
    for (std::size_t i = 0; i < monic_origin_words.size(); ++i)
        if (monic_origin_words[i] == word) return static_cast<MonicOrigin>(i);
    return std::nullopt;
}

std::string_view trigger_kind_word(TriggerKind kind) {
    return trigger_kind_words[static_cast<std::size_t>(kind)];
}

std::optional<TriggerKind> trigger_kind_from_word(std::string_view word) {
    for (std::size_t i = 0; i < trigger_kind_words.size(); ++i)
        if (trigger_kind_words[i] == word) return static_cast<TriggerKind>(i);
    return std::nullopt;
}

Trigger trigger_sender(std::string_view peer) {
    return Trigger{TriggerKind::Sender, std::string(peer), false};
}

// The peer becomes both the trigger pattern and the id. The trigger copies it first, because the
// next line moves the string away.
Monic monic_from_legacy(LegacyMonic legacy) {
    Monic m;
    m.triggers.push_back(trigger_sender(legacy.peer));
    m.id = std::move(legacy.peer);
    m.text = std::move(legacy.text);
    m.set_ms = legacy.set_ms;
    m.origin = legacy.origin;
    return m;
}

// The fields are checked in a fixed order, so a record with several faults reports the first.
// Triggers may be absent; the monic then has an empty list and fires on nothing.
std::expected<Monic, std::string> monic_read(std::string_view text) {
    const std::array<ListedKeys, 2> records = {
        ListedKeys{"", {monic_keys.begin(), monic_keys.end()}},
        ListedKeys{"/triggers/#", {trigger_keys.begin(), trigger_keys.end()}}};
    auto doc = monic_document(text, records);
    if (!doc) return MonicFail(doc.error());
    Monic m;
    auto id = monic_string(*doc, "id");
    if (!id) return MonicFail(id.error());
    m.id = std::move(*id);
    if (auto it = doc->find("triggers"); it != doc->end()) {
        auto triggers = triggers_from_json(*it);
        if (!triggers) return MonicFail(triggers.error());
        m.triggers = std::move(*triggers);
    }
    auto body = monic_string(*doc, "text");
    if (!body) return MonicFail(body.error());
    m.text = std::move(*body);
    auto set_ms = monic_millis(*doc, "set_ms");
    if (!set_ms) return MonicFail(set_ms.error());
    m.set_ms = *set_ms;
    auto origin = monic_origin_field(*doc);
    if (!origin) return MonicFail(origin.error());
    m.origin = *origin;
    return m;
}

// The text is a bare array here, so monic_document, which insists on an object, cannot be used.
std::expected<std::vector<Trigger>, std::string> triggers_read(std::string_view text) {
    const std::array<ListedKeys, 1> records = {ListedKeys{"/#", {trigger_keys.begin(), trigger_keys.end()}}};
    auto doc = parse_stored_json_listed(text, records);
    if (!doc) return MonicFail(doc.error().text());
    return triggers_from_json(*doc);
}

std::expected<LegacyMonic, std::string> legacy_monic_read(std::string_view text) {
    const std::array<ListedKeys, 1> records = {ListedKeys{"", {legacy_keys.begin(), legacy_keys.end()}}};
    auto doc = monic_document(text, records);
    if (!doc) return MonicFail(doc.error());
    LegacyMonic m;
    auto peer = monic_string(*doc, "peer");
    if (!peer) return MonicFail(peer.error());
    m.peer = std::move(*peer);
    auto body = monic_string(*doc, "text");
    if (!body) return MonicFail(body.error());
    m.text = std::move(*body);
    auto set_ms = monic_millis(*doc, "set_ms");
    if (!set_ms) return MonicFail(set_ms.error());
    m.set_ms = *set_ms;
    auto origin = monic_origin_field(*doc);
    if (!origin) return MonicFail(origin.error());
    m.origin = *origin;
    return m;
}

// The current form is tried first and wins if a text would satisfy both. It needs "id" where the
// older one needs "peer". The reason for a refusal is dropped; monic_read and legacy_monic_read
// return it.
std::optional<Monic> monic_parse_text(std::string_view text) {
    if (auto m = monic_read(text)) return std::move(*m);
    if (auto legacy = legacy_monic_read(text)) return monic_from_legacy(std::move(*legacy));
    return std::nullopt;
}

std::expected<std::string, std::string> monic_render(const Monic& monic, JsonLayout layout) {
    return monic_dump(monic_to_json(monic), layout);
}

// An empty list renders as []. A single monic that cannot be dumped fails the whole array.
std::expected<std::string, std::string> monics_render(const std::vector<Monic>& monics, JsonLayout layout) {
    Json j = Json::array();
    for (const Monic& m : monics)
        j.push_back(monic_to_json(m));
    return monic_dump(j, layout);
}

// Gives the bare array that triggers_read accepts.
std::expected<std::string, std::string> triggers_render(const std::vector<Trigger>& triggers,
                                                        JsonLayout layout) {
    return monic_dump(triggers_to_json(triggers), layout);
}

}  // namespace vyn::store
