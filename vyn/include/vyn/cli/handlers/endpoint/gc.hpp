// `vyn endpoint gc [--reap]`: the report around the perch census. Without
// --reap nothing is deleted; with it, only directories the census proves to
// be residue go, each judged again right before its removal.
#pragma once

#include <string>

#include "vyn/store/perch_census.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

// The text report: the root line, one row per entry (with the remedy line of
// a verdict that has one), the summary and the closing line.
std::string render_perch_gc_report(const store::PerchCensus& census, bool reap);

// The `--json` form: one compact object, no line break.
std::string perch_gc_json(const store::PerchCensus& census, bool reap);

// The command on one root: the report (or the object) on `out`, the refusal
// of an unreadable root and one line per failed removal on `err`; 0 without
// failures, else 1.
int endpoint_gc_run(const store::Path& root, bool reap, bool json, proto::Sink& out, proto::Sink& err);

}  // namespace vyn::cli
