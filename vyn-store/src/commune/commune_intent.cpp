/*
 * Stores one intent record as JSON in an endpoint directory and tells when it has outlived its
 * budget. Saving and clearing are best effort and report nothing, and loading gives an empty
 * result whether the file is missing or does not parse.
 */
#include "vyn/store/commune/commune_intent.hpp"

#include <limits>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

template <>
struct vyn::proto::Codec<vyn::store::CommuneIntent> {
    using R = vyn::store::CommuneIntent;
    static constexpr auto fields = std::tuple{
        field("trigger", &R::trigger),
        field("started_ms", &R::started_ms),
        field("budget_secs", &R::budget_secs),
    };
};

namespace vyn::store {

Path commune_intent_path(const Path& endpoint_dir) {
    return endpoint_dir / "commune-intent.json";
}

std::optional<std::string> commune_intent_text(const CommuneIntent& intent) {
    // Encoding or dumping can throw, for instance on text that is not valid UTF-8; save then
    // leaves the existing file as it was.
    try {
        return proto::encode_record(intent).dump(2);
    } catch (const proto::Json::exception&) {
        return std::nullopt;
    }
}

std::optional<CommuneIntent> commune_intent_parse(std::string_view text) {
    auto doc = parse_json_strict(text);
    if (!doc) return std::nullopt;
    static const auto names = record_field_names<CommuneIntent>();
    auto object = array_as_record(*doc, names, names.size());
    if (!object) return std::nullopt;
    auto intent = proto::decode_record<CommuneIntent>(*object);
    if (!intent) return std::nullopt;
    return std::move(*intent);
}

void commune_intent_save(const Path& endpoint_dir, const CommuneIntent& intent) {
    auto text = commune_intent_text(intent);
    if (!text) return;
    (void)create_private_dirs(endpoint_dir);
    (void)write_atomic(commune_intent_path(endpoint_dir), *text);
}

std::optional<CommuneIntent> commune_intent_load(const Path& endpoint_dir) {
    auto text = sys::read_file(commune_intent_path(endpoint_dir));
    if (!text) return std::nullopt;
    return commune_intent_parse(*text);
}

void commune_intent_clear(const Path& endpoint_dir) {
    (void)sys::remove_file(commune_intent_path(endpoint_dir));
}

// The budget is in seconds and the clock in milliseconds. With started_ms 1000 and a budget of 5,
// the intent is still in time at 6000 and overdue from 6001.
bool commune_intent_overdue(const CommuneIntent& intent, std::uint64_t now_ms, bool suppress) {
    if (suppress) return false;
    // A start time ahead of now counts as zero elapsed rather than wrapping to a huge unsigned
    // number.
    const std::uint64_t elapsed = now_ms > intent.started_ms ? now_ms - intent.started_ms : 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // A budget too large to multiply by 1000 is capped at the maximum, which no elapsed time can
    // exceed.
    const std::uint64_t budget = intent.budget_secs > max / 1000 ? max : intent.budget_secs * 1000;
    return elapsed > budget;
}

}  // namespace vyn::store
