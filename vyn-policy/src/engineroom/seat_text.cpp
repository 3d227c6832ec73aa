/*
 * Builds the text shown to the engine room seat and answers requests for an endpoint's live role.
 * The seat text is a fixed opening, the surface table rendered by the access module, a paragraph
 * computed from the same table, and fixed closing rules, joined once per process and then shared.
 * A role request checks the id first, then either copies that shared text or reads the endpoint's
 * live-role.md from its worktree.
 */
#include "vyn/policy/engineroom/seat_text.hpp"

#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::policy::engineroom {

namespace {

// The tier table mirrors the order evaluation tries the tiers in.
// clang-format off
constexpr std::string_view seat_opening =
    "Seat: engine room, this node's admin surface for node-tier access policy.\n"
    "\n"
    "## Rule tiers — first match wins\n"
    "| # | tier                     | subjects                        | written with                          |\n"
    "|---|--------------------------|---------------------------------|---------------------------------------|\n"
    "| 1 | endpoint-scope rule rows | endpoint / node / subnet-any-of | vyn endpoint access <subject>         |\n"
    "| 2 | node-scope rule rows     | node / subnet-any-of            | vyn node access <subject>             |\n"
    "| 3 | endpoint mode            | per-surface or blanket          | endpoint owner                        |\n"
    "| 4 | node mode                | per-surface or blanket          | vyn api access-node-mode              |\n"
    "|   |                          |                                 | vyn api access-node-surface-mode (ER) |\n"
    "| 5 | captured subnet mode     | per shared subnet               | join capture / access-refresh         |\n"
    "Nothing matched ⇒ open. DISCOVER: open at every closed tier unless a rule or\n"
    "per-surface mode names it.\n"
    "\n";
// clang-format on

constexpr std::string_view seat_control_heading = "## Control surfaces\n";

constexpr std::string_view seat_discipline =
    "## Discipline (binding on this seat)\n"
    "- A rule does exactly what its tuple says. After every write, restate the\n"
    "  written tuple verbatim — subject, tier, surfaces — never a paraphrase of\n"
    "  what was intended.\n"
    "- Endpoint-scope ≠ node-wide. An instruction that doesn't name its tier\n"
    "  (\"allow DISCOVER under MY_SUBNET\") gets a clarifying question, not a guess.\n"
    "- A notice printed at accept time (conjunction, surface-default) is relayed\n"
    "  to the human as printed, not reinterpreted.\n";

// The order matters: the paragraph from on_by_default_paragraph speaks of "every surface above",
// so the control lines must come before it. It also ends with a blank line, which sets off the
// next heading.
std::string build_seat_text() {
    std::string text(seat_opening);
    text += seat_control_heading;
    text += access::surface_control_lines();
    text += on_by_default_paragraph(access::surface_table());
    text += seat_discipline;
    return text;
}

}  // namespace

// The text is built on the first call, and call_once makes other threads wait until it is
// complete. If building throws, the flag stays unset and the next call tries again. The reference
// stays valid until static objects are destroyed at exit.
const std::string& engine_room_seat_text() {
    static std::once_flag once;
    static std::string text;
    std::call_once(once, [] { text = build_seat_text(); });
    return text;
}

// Rows keep their table order. With A on, B off and C on by default, the text names "A, C"; with
// no such row, or an empty span, it says "none". The wording cites tier 4 by number, so it must
// change along with the table in seat_opening.
std::string on_by_default_paragraph(std::span<const access::SurfaceInfo> rows) {
    std::string text =
        "A rule covers only the surfaces it lists; unlisted surfaces fall through to the\n"
        "tiers below. ";
    std::vector<std::string_view> names;
    for (const auto& row : rows)
        if (row.on_by_default) names.push_back(row.name);
    if (names.empty()) {
        text += "On by default: none — a blanket closed posture reaches every\nsurface above.\n\n";
        return text;
    }
    text += "On by default, and so NOT reached by a blanket closed\n";
    text += fmt::format("posture: {}. The per-surface verb in tier 4 is the only thing that closes one.\n\n",
                        fmt::join(names, ", "));
    return text;
}

// The id is validated before it is used to form a path, and the engine room's id has to pass the
// same check. A refused id gives invalid_argument with the reason.
store::IoResult<std::string> read_live_role(const store::Path& root, std::string_view id) {
    if (auto valid = proto::validate_endpoint_id(id); !valid)
        return std::unexpected(store::IoError::with_text(
            std::errc::invalid_argument,
            fmt::format("endpoint id \"{}\" refused: {}", id, valid.error().text())));
    // The engine room's role comes from memory: root is not used and no file is read for it.
    if (is_engine_room_id(id)) return engine_room_seat_text();

    const store::Path file = store::context_agent_worktree(root, id) / "live-role.md";
    return store::lift(sys::read_file(file));
}

}  // namespace vyn::policy::engineroom
