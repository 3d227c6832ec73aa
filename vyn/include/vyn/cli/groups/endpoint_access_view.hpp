// The `--json` documents of the access views: `vyn endpoint access` without a
// tier option (`AccessRosterJson`), with one (an array of `RulesetRow`), and
// bare `vyn node access` (an array of `RosterItem`). The roster items and the
// ruleset rows are the access store's own records; they enter these documents
// as their own JSON objects (each encoded by its record's field table), so the
// view does not hold the access store's types; a .cpp that fills or prints
// these records includes json_view_record.hpp for them. Field tables in
// groups/endpoint_access_view.cpp.
#pragma once

#include <string>
#include <vector>

#include "vyn/cli/core/json_view.hpp"

namespace vyn::cli {

// One endpoint's access view.
struct AccessTargetJson {
    std::string endpoint;
    bool locked = false;
    // The surfaces open by their surface default, in the surface table's
    // order; the same for every endpoint.
    std::vector<std::string> open_by_surface_default;
    std::vector<JsonDoc> entities;  // each a `RosterItem`'s document
};

struct AccessRosterJson {
    std::vector<AccessTargetJson> targets;  // empty when no endpoint has rules
};

// groups/endpoint_access_view.cpp
JsonDoc json_view_document(const AccessTargetJson&);
JsonDoc json_view_document(const AccessRosterJson&);
int print_json_view(const AccessRosterJson&);
// An array of records' documents (`RulesetRow` or `RosterItem`), "[]" when
// there is none, in the same pretty form and with the same failure path.
JsonDoc json_view_rows(const std::vector<JsonDoc>& rows);
int print_json_rows(const std::vector<JsonDoc>& rows);

}  // namespace vyn::cli
