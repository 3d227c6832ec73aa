// The stored form of access.json: one field table per record. Every key the
// form may leave out is omitted when empty or at its default; on read a missing
// key takes its default, while a missing required field, a repeated key, a
// wrong type or an unknown word refuses the whole document.
#include <utility>

#include "vyn/policy/access/access_store.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::proto {

using namespace vyn::policy::access;

// rule_decision_word returns the same two words for text shown elsewhere, so a spelling changed in
// one place has to change in the other.
template <>
struct EnumWords<RuleDecision> {
    static constexpr std::array words{std::pair{RuleDecision::Allow, std::string_view("allow")},
                                      std::pair{RuleDecision::Deny, std::string_view("deny")}};
};

// These words match origin_qualifier_word, which access_remove_command_text uses for its --origin
// argument. Any has a word of its own although the AccessRule table leaves that value out when
// writing.
template <>
struct EnumWords<OriginQualifier> {
    static constexpr std::array words{std::pair{OriginQualifier::Any, std::string_view("any")},
                                      std::pair{OriginQualifier::User, std::string_view("user")},
                                      std::pair{OriginQualifier::Agent, std::string_view("agent")}};
};

// Kept in step with provenance_word. A word missing from this list would make a document that uses
// it unreadable as a whole, not just drop one rule.
template <>
struct EnumWords<Provenance> {
    static constexpr std::array words{std::pair{Provenance::Manual, std::string_view("manual")},
                                      std::pair{Provenance::KnockApprove, std::string_view("knock-approve")},
                                      std::pair{Provenance::CodeRedeem, std::string_view("code-redeem")}};
};

// {"kind": "node", "node": "<id>"}: the tag first, then the variant's one field.
template <>
struct ValueCodec<Subject> {
    // Names the key that holds the subject's value, for write and read alike, so the two cannot
    // drift apart. The sender-endpoint kind leaves the switch and shares the last return. A subnet
    // wildcard for lab is stored as {"kind": "subnet-wildcard", "subnet": "lab"}: the kind's word
    // and the value's key differ here.
    static std::string_view value_key(Subject::Kind kind) {
        switch (kind) {
            case Subject::Kind::Node:
                return "node";
            case Subject::Kind::SubnetWildcard:
                return "subnet";
            case Subject::Kind::SenderEndpoint:
                break;
        }
        return "id";
    }

    // Whatever out held before is replaced by a new object. The kind is set first because read
    // needs it to know which key carries the value.
    static void write(Json& out, const Subject& subject) {
        out = Json::object();
        out["kind"] = std::string(subject_kind_word(subject.kind));
        out[std::string(value_key(subject.kind))] = subject.value;
    }

    // Checks in a fixed order: object, kind present, kind known, value present, value a string.
    // The first failure is the one reported. The value's key depends on the kind, so {"kind":
    // "node", "id": "n1"} fails with a missing "node", although an "id" is there.
    template <class J>
    static std::expected<Subject, RecordError> read(const J& in) {
        if (!in.is_object()) return std::unexpected(RecordError::invalid("expected an object"));
        auto kind_it = in.find("kind");
        if (kind_it == in.end()) return std::unexpected(RecordError{RecordError::Kind::Missing, "kind", {}});
        // Each kind that write can produce has to be listed here, or a saved subject could not be
        // read back. The error text below spells out the same words and needs the same change.
        static constexpr Subject::Kind kinds[] = {Subject::Kind::SenderEndpoint, Subject::Kind::Node,
                                                  Subject::Kind::SubnetWildcard};
        std::optional<Subject::Kind> kind;
        // A kind that is not a string leaves the optional empty and ends in the same error as an
        // unknown word. The match is exact, so "Node" is refused while "node" is taken.
        if (kind_it->is_string())
            for (auto k : kinds)
                if (kind_it->template get_ref<const typename J::string_t&>() == subject_kind_word(k))
                    kind = k;
        if (!kind)
            return std::unexpected(
                RecordError{RecordError::Kind::Invalid, "kind",
                            "expected one of \"sender-endpoint\", \"node\", \"subnet-wildcard\""});
        const std::string_view key = value_key(*kind);
        auto value_it = in.find(std::string(key));
        if (value_it == in.end())
            return std::unexpected(RecordError{RecordError::Kind::Missing, std::string(key), {}});
        // Tests the type only: an empty string gets through as the subject's value.
        if (!value_it->is_string())
            return std::unexpected(
                RecordError{RecordError::Kind::Invalid, std::string(key), "expected a string"});
        return Subject{*kind, value_it->template get<std::string>()};
    }
};

template <>
struct Codec<AccessRule> {
    using R = AccessRule;
    // Subject and decision have no default, so a rule cannot be read without saying whom it
    // concerns and what it does. An empty surface list means every surface to rule_covers_surface,
    // so leaving the key out loses nothing. An allow rule for node n1 with all else at its default
    // holds just "subject" and "decision".
    static constexpr auto fields = std::tuple{
        field("subject", &R::subject, always, required),
        field("surfaces", &R::surfaces, omitted, default_empty),
        field("origin", &R::origin, omitted_when(OriginQualifier::Any), default_value(OriginQualifier::Any)),
        field("provenance", &R::provenance, omitted_when(Provenance::Manual),
              default_value(Provenance::Manual)),
        field("decision", &R::decision, always, required),
    };
};

template <>
struct Codec<Modes> {
    using R = Modes;
    // A missing "all" stays distinct from a stored open or closed: modes_mode_for then returns no
    // mode and leaves the choice to its caller.
    static constexpr auto fields = std::tuple{
        field("all", &R::all, omitted, default_none),
        field("per_surface", &R::per_surface, omitted, default_empty),
    };
};

template <>
struct Codec<NodeAcl> {
    using R = NodeAcl;
    static constexpr auto fields = std::tuple{
        field("rules", &R::rules, omitted, default_empty),
        field("modes", &R::modes, omitted, default_empty),
    };
};

template <>
struct Codec<EndpointAcl> {
    using R = EndpointAcl;
    // The endpoint id is required because it alone says whose rules and modes these are; an entry
    // without rules or modes is still valid.
    static constexpr auto fields = std::tuple{
        field("endpoint", &R::endpoint, always, required),
        field("rules", &R::rules, omitted, default_empty),
        field("modes", &R::modes, omitted, default_empty),
    };
};

template <>
struct Codec<CapturedSubnetModes> {
    using R = CapturedSubnetModes;
    static constexpr auto fields = std::tuple{
        field("subnet", &R::subnet, always, required),
        field("modes", &R::modes, omitted, default_empty),
    };
};

template <>
struct Codec<AccessEntry> {
    using R = AccessEntry;
    // The node list is written even when empty, though it may be missing on read. An entry without
    // nodes still has an effect: access_migrate_entries closes its endpoint's modes.
    static constexpr auto fields = std::tuple{
        field("endpoint", &R::endpoint, always, required),
        field("nodes", &R::nodes, always, default_empty),
    };
};

template <>
struct Codec<AccessStore> {
    using R = AccessStore;
    // A missing version reads as 0, and no branch in the parse depends on the number: finish_load
    // sets 2 in memory and access_store_render writes 2. The entries key drops out of the next
    // save after a load, since the migration empties that list.
    static constexpr auto fields = std::tuple{
        field("version", &R::version, always, default_value(std::uint32_t{0})),
        field("endpoints", &R::endpoints, omitted, default_empty),
        field("node", &R::node, omitted, default_empty),
        field("captured_subnets", &R::captured_subnets, omitted, default_empty),
        field("entries", &R::entries, omitted, default_empty),
        field("endpoints_can_grant_nodes", &R::endpoints_can_grant_nodes, omitted, default_none),
    };
};

}  // namespace vyn::proto

namespace vyn::policy::access {

namespace {

AccessStore missing_store() {
    return AccessStore{};  // Fresh: the update and the mint tell a missing file by it
}

// Locking, minting, updating and saving all take their parse, render and missing-file value from
// this one table, so they agree on the form.
constexpr store::WholeFileFormat<AccessStore> access_format{
    .parse = access_store_parse, .render = access_store_render, .missing = missing_store, .durable = false};

}  // namespace

// The table has static storage, so the reference stays valid for the whole run.
const store::WholeFileFormat<AccessStore>& access_store_format() {
    return access_format;
}

// Runs in two stages, text to JSON and JSON to record, and either can refuse. The error is plain
// text without the file's path, which this function does not know; access_store_load_at adds it.
std::expected<AccessStore, std::string> access_store_parse(std::string_view text) {
    auto doc = store::parse_stored_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    auto parsed = proto::decode_record<AccessStore>(*doc);
    if (!parsed) return std::unexpected(parsed.error().text());
    // Marks a store that came from real text. The mint and the update test this state to tell an
    // existing file from a missing one, so even {} gives an empty store that counts as Loaded and
    // is not minted over.
    parsed->load_state = AccessLoadState::Loaded;
    return std::move(*parsed);
}

// Works on a JSON copy, so the caller's store keeps its own version number. The library throws
// while dumping a string that is not valid UTF-8, for example in a subject's value; the catch
// turns that into an ordinary error, and the caller has no text to write.
std::expected<std::string, std::string> access_store_render(const AccessStore& store) {
    try {
        proto::Json doc = proto::encode_record(store);
        doc["version"] = 2;  // whatever the store in memory says; the key keeps its place
        return doc.dump(2);
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace vyn::policy::access
