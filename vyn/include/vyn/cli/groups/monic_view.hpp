// The `--json` view records of `vyn endpoint monic list` (and the bare
// `monic` view) and `vyn endpoint monic clone`. Field tables in
// groups/monic_view.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/core/json_view.hpp"
#include "vyn/store/monic/monic.hpp"

namespace vyn::cli {

// One stored monic. An unreadable record keeps its id and prints null for the
// four values it could not give.
struct MonicRowJson {
    std::string id;
    std::optional<std::vector<store::Trigger>> triggers;  // null
    std::optional<std::string> text;                      // null
    std::optional<std::string> origin;                    // null: "manual", "knock-approve", "clone"
    std::optional<std::uint64_t> set_ms;                  // null
    bool unreadable = false;
};

struct MonicListJson {
    std::string owner;
    std::vector<MonicRowJson> monics;  // in store order
};

struct MonicCloneJson {
    std::string from;
    std::string to;
    std::vector<std::string> copied;
    std::vector<std::string> kept_existing;
};

// A row from one stored entry: the record's values when it reads, else nulls.
MonicRowJson monic_row_json(std::string id, const std::optional<store::Monic>& record, bool unreadable);

// groups/monic_view.cpp
JsonDoc json_view_document(const MonicRowJson&);
JsonDoc json_view_document(const MonicListJson&);
JsonDoc json_view_document(const MonicCloneJson&);
int print_json_view(const MonicListJson&);
int print_json_view(const MonicCloneJson&);

}  // namespace vyn::cli
