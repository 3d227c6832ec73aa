// The commune intent, "commune-intent.json" in an endpoint's directory: the
// marker the endpoint lifecycle leaves just before it starts a commune and
// clears once the commune's note is taken in. One still there after its budget
// means the commune was killed at its bound without output. Written and cleared
// by the daemon's lifecycle; read by the api notes verb and the live context
// pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vyn/store/home.hpp"

namespace vyn::store {

struct CommuneIntent {
    std::string trigger;  // "pulse", "boundary", "rest-transition", "signoff"
    std::uint64_t started_ms = 0;
    std::uint64_t budget_secs = 0;
    bool operator==(const CommuneIntent&) const = default;
};

Path commune_intent_path(const Path& endpoint_dir);

// The file's text: the object in pretty form, one key per line indented by two
// spaces, no line feed after the closing brace. None when the trigger is not
// UTF-8.
std::optional<std::string> commune_intent_text(const CommuneIntent& intent);
// A stored text back. A missing key, a null, a wrong type, a negative or
// fractional number, a repeated key or anything after the object makes it
// unreadable; unknown keys are ignored; an array of the three values reads too.
std::optional<CommuneIntent> commune_intent_parse(std::string_view text);

// Best effort, never reported: save writes atomically (creating the
// directory), clear removes the file, load gives nothing for a missing or
// unreadable file.
void commune_intent_save(const Path& endpoint_dir, const CommuneIntent& intent);
std::optional<CommuneIntent> commune_intent_load(const Path& endpoint_dir);
void commune_intent_clear(const Path& endpoint_dir);

// Whether the commune has outlived its budget at now_ms: strictly more time has
// passed since started_ms than budget_secs × 1000, which saturates (a budget
// that overflows never runs out). Never with `suppress`.
bool commune_intent_overdue(const CommuneIntent& intent, std::uint64_t now_ms, bool suppress);

}  // namespace vyn::store
