// The liveness reconcile of the live-agent host: every endpoint record of this
// node is compared with the census of the sessions the broker really holds,
// and the records that claim a life they no longer have are repaired (stale
// control fields, an online record with no harness, a relay that died, a
// hybrid endpoint whose process is gone). Each repair writes one line on
// standard error, starting with its rule's code. Keeps no state of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/info.hpp"
#include "vyn/store/record_cache.hpp"

namespace vyn::hubs::livehost {

using Census = std::set<std::string, std::less<>>;

// Where the repair lines go; empty: standard error.
using LineOut = std::function<void(std::string_view)>;

// A census taken afresh, or none when the broker could not be asked.
using Recount = std::function<std::optional<Census>()>;

// Returns the ids it took offline. The census was taken before the records
// are read, so a session the broker took on in between is missing from it:
// before a record is taken offline for want of a session, `recount` (when
// given) is asked again, after the record was read, and only a session that
// is still missing, for certain, takes it offline.
std::set<std::string> liveness_reconcile(const std::filesystem::path& root, const Census& census,
                                         const LineOut& out = {}, const Recount& recount = {});

// One pass's look at the endpoint folder, shared by the pass's steps: the ids
// of its one walk, and the records, kept from pass to pass and read again only
// once their file changed (a step's own rewrite is seen by the next step).
struct EndpointView {
    std::vector<std::string> ids;
    store::RecordCache& records;
};
EndpointView endpoint_view(const std::filesystem::path& root, store::RecordCache& records);

// The same over a pass's view.
std::set<std::string> liveness_reconcile(const std::filesystem::path& root, const EndpointView& view,
                                         const Census& census, const LineOut& out = {},
                                         const Recount& recount = {});

// A live agent's relay that is provably gone: its online stamp, ready marker
// and registry row are cleared. True when it took the endpoint offline.
bool relay_death_converge(std::string_view id, const std::filesystem::path& endpoint_dir,
                          const store::InfoJson& record, const std::filesystem::path& root,
                          const LineOut& out = {});

// The line on `out`, or on standard error when it is empty.
void live_line(const LineOut& out, std::string_view line);

}  // namespace vyn::hubs::livehost
