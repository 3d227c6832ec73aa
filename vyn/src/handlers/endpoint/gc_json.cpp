/*
 * Turns one census entry or one failure into a JSON object, putting ids and error text through the
 * lossy UTF-8 conversion that the dump relies on.
 */
#include "vyn/cli/handlers/endpoint/gc_json.hpp"

#include <nlohmann/json.hpp>

#include "vyn/proto/utf8.hpp"
#include "vyn/store/perch_census.hpp"

namespace vyn::cli {

JsonDoc gc_entry_json(const store::PerchCensusEntry& entry) {
    JsonDoc out = JsonDoc::object();
    out["id"] = proto::lossy_utf8(entry.id);
    out["path"] = path_display_text(entry.path);
    out["depth"] = entry.depth;
    out["class"] = std::string(store::verdict_name(entry.verdict));
    out["reaped"] = entry.removed;
    // The key is present either way, with null for a verdict that has no remedy.
    if (auto remedy = store::verdict_remedy(entry.verdict))
        out["remedy"] = std::string(*remedy);
    else
        out["remedy"] = nullptr;
    return out;
}

JsonDoc gc_failure_json(const std::filesystem::path& path, std::string_view error) {
    JsonDoc out = JsonDoc::object();
    out["path"] = path_display_text(path);
    out["error"] = proto::lossy_utf8(error);
    return out;
}

}  // namespace vyn::cli
