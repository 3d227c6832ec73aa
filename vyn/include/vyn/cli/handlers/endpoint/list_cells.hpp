// The cells of the endpoint listing's text tables and of its unlisted
// section: what each cell holds, painted or plain, and the column widths,
// counted in characters so that ids in CJK script line up. Texts that other
// nodes wrote are shown with their control characters replaced, so a row
// cannot move the cursor or rewrite what the user already read.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vyn/cli/handlers/endpoint/list_rows.hpp"

namespace vyn::cli {

// One table row as it is drawn.
struct EndpointDisplayRow {
    std::string id;
    std::string marker;            // the status glyph, painted when painting is on
    std::string supplied;          // the text the list gives beside the row (its project cell)
    std::string second;            // the row's state
    std::string status_cell;       // the status word, painted when painting is on
    std::size_t status_width = 0;  // characters of the status word, escapes left out
    std::string third;             // the row's description, shown in the extra column
    bool operator==(const EndpointDisplayRow&) const = default;
};

// A corrupt row shows "CORRUPT" with SUSPENDED's colour and glyph.
EndpointDisplayRow endpoint_display_row(const EndpointListRow& row, std::string_view supplied, bool paint_on);

// The project cell: "-" without a label, else the label and "/".
std::string project_label_cell(std::optional<std::string_view> label);

// Characters in a text (Unicode scalar values; an ill-formed byte counts one).
std::size_t char_count(std::string_view text);

struct EndpointColumnWidths {
    std::size_t id = 0;
    std::size_t supplied = 0;
    std::size_t second = 0;
    std::size_t status = 0;
};
EndpointColumnWidths endpoint_column_widths(std::span<const EndpointDisplayRow> rows);

// "  {marker} {id}  {supplied}  {second}  {status}" and a line break, each
// cell but the last padded to its column; with the extra column the status
// is padded too and followed by two blanks and the third text.
std::string endpoint_display_line(const EndpointDisplayRow& row, const EndpointColumnWidths& widths,
                                  bool extra_column);
// Every row's line, the widths taken over these rows.
std::string endpoint_display_table(std::span<const EndpointDisplayRow> rows, bool extra_column);

// One endpoint known here but listed in no shared subnet, with the answer of
// its probe (none: not asked).
struct UnlistedLineRow {
    std::string id;
    std::string relation;  // "invited-outbound", "admits-inbound" or "recent-traffic"
    std::optional<std::string> node;
    std::optional<net::wire::Presence> presence;
    std::string evidence;
};

inline constexpr std::string_view unlisted_heading = "Known to this node, not listed in a shared subnet";
inline constexpr std::string_view unlisted_unknown_legend =
    "  unknown \u2014 nobody answered, or their node cannot tell busy from offline (a relay-hosted peer)";

// One line of the section, without its line break; the node shows by its
// short form, "node unknown" without one.
std::string unlisted_row_line(const UnlistedLineRow& row);
// The heading, one line per row and, when any answer was unknown, the
// legend, each ended by a line break; nothing for no rows.
std::string render_unlisted_section(std::span<const UnlistedLineRow> rows, bool colour);

}  // namespace vyn::cli
