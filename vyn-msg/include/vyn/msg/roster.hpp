// The local roster: one row per endpoint that has a directory on this machine,
// read straight from the endpoint records, and the nested endpoints of one
// parent in the same form. The endpoint listing, the picker and other handlers
// build their views from it. Nothing here locks or fails: an unreadable part
// becomes a missing row or a row marked "corrupt".
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"

namespace vyn::msg {

struct LocalRosterRow {
    std::string id;                      // the record's id; the directory name for a corrupt row
    std::string state;                   // the record's state, or "corrupt"
    std::optional<std::string> address;  // the listener address in the agents registry
    bool ready = false;                  // the readiness marker exists
    bool online = false;
    bool unbound = false;
    // The record the row was built from (none for a corrupt row), so that a
    // listing reads each endpoint's info.json once. Not part of the row's value.
    std::optional<store::InfoJson> info{};
    // Whether its idle marker ".idle" is there, when the walk was asked to
    // look (a listing that shows each row's activity). Not part of the value.
    std::optional<bool> idle{};
    bool operator==(const LocalRosterRow& other) const {
        return id == other.id && state == other.state && address == other.address && ready == other.ready &&
               online == other.online && unbound == other.unbound;
    }
};

// A nested endpoint with a record, and the directory it lives in.
struct NestedRosterRow {
    LocalRosterRow row;
    store::Path path;
    bool operator==(const NestedRosterRow&) const = default;
};
// A nested directory with no record but a psyche custody file: known by name only.
struct NestedCustodyName {
    std::string name;
    bool operator==(const NestedCustodyName&) const = default;
};
using NestedEntry = std::variant<NestedRosterRow, NestedCustodyName>;

// One row from an endpoint directory and its record; `addresses` is the
// registry's every row by id.
LocalRosterRow build_roster_row(const store::Path& dir, store::InfoJson record,
                                const std::unordered_map<std::string, std::string>& addresses);

// Every top-level endpoint, sorted by id bytewise; an unreadable root gives none.
std::vector<LocalRosterRow> roster_enumerate();
std::vector<LocalRosterRow> roster_enumerate_in(const store::Path& endpoint_root);

// The same walk with what else it learnt: the names of the directories that
// hold an info.json file (the endpoint ids the visibility rules know as
// local), none when the root could not be listed.
struct RosterScan {
    std::vector<LocalRosterRow> rows;
    std::optional<std::set<std::string>> record_dirs;
};
// `meanwhile`, when given, is a read of the caller's own that runs on the
// calling thread while helper threads read the records of a large root, so
// that it costs the caller no time of its own; it is not run when the root is
// read by the calling thread alone, and the caller then does it in turn.
// `with_idle`: each row with a record also says whether its idle marker is
// there, looked for by the thread that read the record.
RosterScan roster_scan_in(const store::Path& endpoint_root, const std::function<void()>& meanwhile = {},
                          bool with_idle = false);

// The nested endpoints of one parent, in path order.
std::vector<NestedEntry> roster_nested(std::string_view parent_id);
std::vector<NestedEntry> roster_nested_in(const store::Path& endpoint_root, std::string_view parent_id);

}  // namespace vyn::msg
