/*
 * Takes a census of the perch tree, optionally removing what qualifies, and reports it as text or
 * as one JSON document. The handler resolves the root and opens the output sinks, then the run
 * step asks the store for the census and hands the result to one of two renderers. Both renderers
 * take their totals from the same tally, so their numbers agree for the same census.
 * Classification and removal belong to the store; the code here passes the reap choice on and
 * reads the finished census.
 */
#include "vyn/cli/handlers/endpoint/gc.hpp"

#include <fmt/format.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/json_view.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/handlers/endpoint/gc_json.hpp"
#include "vyn/cli/handlers/endpoint/list_cells.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli {

namespace {

// The verdict tallies and `reaped` are counted separately: `reaped` follows an entry's removed
// flag, so one entry can be in both `reapable` and `reaped`.
struct GcCounts {
    std::size_t total = 0, occupied = 0, reapable = 0, spool = 0, empty = 0, shielded = 0, reaped = 0;
};

GcCounts gc_counts(const store::PerchCensus& census) {
    using store::PerchVerdict;
    GcCounts counts;
    counts.total = census.entries.size();
    // The tests are independent, not a partition: an entry whose verdict matches none of them
    // still counts in the total, so the categories need not add up to it.
    for (const auto& entry : census.entries) {
        if (store::is_occupied(entry.verdict)) ++counts.occupied;
        if (entry.verdict == PerchVerdict::ResidueReapable) ++counts.reapable;
        if (entry.verdict == PerchVerdict::ResidueWithSpool) ++counts.spool;
        if (entry.verdict == PerchVerdict::ResidueEmpty) ++counts.empty;
        if (entry.verdict == PerchVerdict::ShieldedByRefusedParent) ++counts.shielded;
        if (entry.removed) ++counts.reaped;
    }
    return counts;
}

// Padded by characters, never cut: a longer value pushes the next column.
void append_gc_cell(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    const std::size_t chars = char_count(text);
    // The test also keeps the unsigned subtraction from wrapping. With width 26, a 20-character id
    // gets 6 spaces and a 30-character id gets none.
    if (chars < width) out.append(width - chars, ' ');
}

}  // namespace

// Rows follow census order, each with an optional remedy line beneath. `reap` only selects the
// closing sentence; whether a row is marked as removed comes from the entry itself.
std::string render_perch_gc_report(const store::PerchCensus& census, bool reap) {
    std::string out = fmt::format("PERCH-GC root={}\n", path_display_text(census.root));
    for (const auto& entry : census.entries) {
        // Two spaces per level, so depth 2 gives four. The indent comes before the verdict, which
        // shifts the whole rest of the row and shows the nesting.
        const std::string indent(entry.depth * 2, ' ');
        // Both marks are seven characters wide, so removed and kept rows at the same depth line
        // up.
        out += entry.removed ? "REAPED " : "       ";
        out += indent;
        append_gc_cell(out, store::verdict_name(entry.verdict), 24);
        out += ' ';
        append_gc_cell(out, entry.id, 26);
        out += ' ';
        out += path_display_text(entry.path);
        out += '\n';
        // Nine spaces plus the indent put the remedy two columns to the right of the verdict it
        // belongs to, since the mark column takes seven.
        if (auto remedy = store::verdict_remedy(entry.verdict))
            out += fmt::format("         {}remedy: {}\n", indent, *remedy);
    }
    const GcCounts c = gc_counts(census);
    out += fmt::format(
        "PERCH-GC SUMMARY: {} perch dir(s) \u2014 {} occupied, {} reapable, {} refused (spool), {} refused "
        "(empty), {} shielded by a refused parent\n",
        c.total, c.occupied, c.reapable, c.spool, c.empty, c.shielded);
    // A reap run states its count even when it is zero, and takes it from the removed flags rather
    // than from the reapable verdicts. Without reap, the flag is suggested only if at least one
    // entry qualifies.
    if (reap)
        out += fmt::format("PERCH-GC: removed {} dir(s).\n", c.reaped);
    else if (c.reapable > 0)
        out += fmt::format(
            "PERCH-GC: report only \u2014 nothing was deleted. Pass --reap to remove the {} RESIDUE-REAPABLE "
            "dir(s); every other row above is refused permanently and needs the manual remedy it names.\n",
            c.reapable);
    else
        out += "PERCH-GC: report only \u2014 nothing was deleted, and nothing qualifies for removal.\n";
    return out;
}

// Unlike the text report, the document carries the failures too, so a JSON reader gets the whole
// outcome from one stream. The caller adds the final newline.
std::string perch_gc_json(const store::PerchCensus& census, bool reap) {
    const GcCounts c = gc_counts(census);
    JsonDoc doc = JsonDoc::object();
    doc["root"] = path_display_text(census.root);
    doc["reap"] = reap;
    doc["total"] = c.total;
    doc["occupied"] = c.occupied;
    doc["reapable"] = c.reapable;
    doc["refused_with_spool"] = c.spool;
    doc["refused_empty"] = c.empty;
    doc["shielded"] = c.shielded;
    doc["reaped"] = c.reaped;
    // Created before the loop so that a census without entries gives an empty array and not an
    // absent key; `failures` is handled the same way.
    doc["entries"] = JsonDoc::array();
    for (const auto& entry : census.entries)
        doc["entries"].push_back(gc_entry_json(entry));
    doc["failures"] = JsonDoc::array();
    for (const auto& [path, error] : census.failures)
        doc["failures"].push_back(gc_failure_json(path, error));
    // Every text in it went through the lossy conversions, so this cannot throw.
    return doc.dump();
}

// Returns 0 when the census could be taken and recorded no failure, otherwise 1. Partial success
// therefore still exits 1, after the full report has been written.
int endpoint_gc_run(const store::Path& root, bool reap, bool json, proto::Sink& out, proto::Sink& err) {
    // A node that never had an endpoint has no tree yet: that is an empty
    // tree, not an unreadable one.
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling symlink at the root counts as
    // present and goes to the census. The error-code overload does not throw on a filesystem
    // error, and errors other than absence give a different file type, which leaves the verdict on
    // readability to the census.
    const bool missing = std::filesystem::symlink_status(root, ec).type() == std::filesystem::file_type::not_found;
    store::PerchCensus census;
    // Set by hand because a missing tree skips the census run, and the report still prints the
    // root. That path also relies on a default census counting as readable.
    census.root = root;
    if (!missing) census = store::perch_census_run(root, reap);
    // Tested before anything is written to `out`, so an unreadable root yields no JSON document,
    // only the line on `err`.
    if (!census.tree_readable) {
        (void)proto::emit_line(err, fmt::format("PERCH-GC: the perch tree root could not be read ({}) \u2014 "
                                                "nothing was classified and nothing was removed.",
                                                path_display_text(root)));
        return 1;
    }
    if (json) {
        (void)out.write_all(perch_gc_json(census, reap) + "\n");
    } else {
        (void)out.write_all(render_perch_gc_report(census, reap));
        // Text mode only: the JSON document already holds these.
        for (const auto& [path, error] : census.failures)
            (void)proto::emit_line(
                err, fmt::format("PERCH-GC: NOT removed {} \u2014 {}", path_display_text(path), error));
    }
    return census.failures.empty() ? 0 : 1;
}

// The help spells out the rules by which the store classifies and removes, so a change to those
// rules has to be carried into these texts.
void endpoint_action::define_gc(Command& cmd) {
    constexpr const char* about = "Census the perch tree for perch directories that outlived their endpoint";
    cmd
        .arg(flag(&Gc::reap).help(
            "Also REMOVE the RESIDUE-REAPABLE directories the census names (recordless, spool-less, "
            "non-empty, no write in flight, no held child, no refused ancestor). Everything else is still "
            "only reported. The census itself prints identically with and without this flag"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"REPORTS BY DEFAULT AND DELETES NOTHING. A perch directory is residue only when it carries NO "
             "endpoint record — no `info.json` — because the perch dir plus its record IS the endpoint "
             "record "
             "on this node (the registry is an address table, and every offline endpoint is legitimately "
             "absent from it). Age and last-touched are never consulted: a dormant endpoint, a suspended "
             "session and a long-idle live agent all look \"old\".",
             "Even then only part of the residue is deletable. A recordless dir holding a SPOOL keeps the "
             "only "
             "surviving copy of whatever was queued for it, and an EMPTY dir is also what a bringup owns "
             "mid-create — both are refused permanently and REPORTED by path with the manual remedy. A "
             "refused directory also shields everything beneath it: refusing means the contents are not "
             "modified either. `--reap` removes exactly the rest."}));
}

int endpoint_action::handle_gc(const Gc& gc, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    auto root = store::endpoint_root_dir();
    // No root path exists to print at this point, so the message carries the lookup error in its
    // place; the wording and exit code match those for an unreadable root.
    if (!root) {
        (void)proto::emit_line(err, fmt::format("PERCH-GC: the perch tree root could not be read ({}) \u2014 "
                                                "nothing was classified and nothing was removed.",
                                                root.error().text()));
        return 1;
    }
    return endpoint_gc_run(*root, gc.reap, invocation.json, out, err);
}

}  // namespace vyn::cli
