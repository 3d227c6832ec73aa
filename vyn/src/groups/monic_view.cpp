// Field tables of the monic views' records. A trigger prints as the monic
// store writes it (kind word, pattern, regex flag).
#include "vyn/cli/groups/monic_view.hpp"

#include "vyn/cli/core/json_view_record.hpp"

namespace vyn::cli {

// The trigger list's form on the view: write-only, as views are never read back.
struct MonicViewTriggers {
    // Replaces whatever out held with a new array, in the order of the input. An empty trigger
    // list gives an empty array, not null.
    static void write(proto::Json& out, const std::vector<store::Trigger>& triggers) {
        out = proto::Json::array();
        for (const auto& t : triggers) {
            proto::Json j = proto::Json::object();
            // Stores the kind as its word, so the printed view does not depend on the enum's
            // numeric values.
            j["kind"] = std::string(store::trigger_kind_word(t.kind));
            j["pattern"] = t.pattern;
            j["regex"] = t.regex;
            out.push_back(std::move(j));
        }
    }
    template <class J>
    static std::expected<std::vector<store::Trigger>, proto::RecordError> read(const J&) {
        // Ignores its argument and yields an empty list, so a row read through this form would
        // carry no triggers.
        return std::vector<store::Trigger>{};
    }
};

}  // namespace vyn::cli

namespace vyn::proto {

template <>
struct Codec<cli::MonicRowJson> {
    using R = cli::MonicRowJson;
    // triggers goes through MonicViewTriggers, which fixes the three keys of each trigger object;
    // the other fields are mapped directly.
    static constexpr auto fields = std::tuple{
        codec::field("id", &R::id),
        codec::field_as<cli::MonicViewTriggers>("triggers", &R::triggers, codec::always),
        codec::field("text", &R::text, codec::always),
        codec::field("origin", &R::origin, codec::always),
        codec::field("set_ms", &R::set_ms, codec::always),
        codec::field("unreadable", &R::unreadable, codec::always),
    };
};

template <>
struct Codec<cli::MonicListJson> {
    using R = cli::MonicListJson;
    static constexpr auto fields = std::tuple{
        codec::field("owner", &R::owner),
        codec::field("monics", &R::monics, codec::always),
    };
};

template <>
struct Codec<cli::MonicCloneJson> {
    using R = cli::MonicCloneJson;
    static constexpr auto fields = std::tuple{
        codec::field("from", &R::from),
        codec::field("to", &R::to),
        codec::field("copied", &R::copied, codec::always),
        codec::field("kept_existing", &R::kept_existing, codec::always),
    };
};

}  // namespace vyn::proto

namespace vyn::cli {

// Builds one row for any outcome of a lookup. id and unreadable are set in each case; the rest is
// filled only from a record that exists and could be read.
MonicRowJson monic_row_json(std::string id, const std::optional<store::Monic>& record, bool unreadable) {
    MonicRowJson row;
    row.id = std::move(id);
    row.unreadable = unreadable;
    // unreadable wins over a record that was passed along. With no record and unreadable false,
    // the row holds just its id, and the other members keep their defaults.
    if (record && !unreadable) {
        row.triggers = record->triggers;
        row.text = record->text;
        row.origin = std::string(store::monic_origin_word(record->origin));
        row.set_ms = record->set_ms;
    }
    return row;
}

VYN_CLI_JSON_DOCUMENT(MonicRowJson)
VYN_CLI_JSON_VIEW(MonicListJson)
VYN_CLI_JSON_VIEW(MonicCloneJson)

}  // namespace vyn::cli
