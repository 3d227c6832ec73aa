#include "vyn/cli/handlers/endpoint/list_cells.hpp"

#include <algorithm>

#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::cli {

namespace {

// The text padded with blanks to `width` characters (never cut).
void append_cell_padded(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    const std::size_t chars = char_count(text);
    if (chars < width) out.append(width - chars, ' ');
}

std::string shown_cell(std::string_view text) {
    return daemon::lifecycle::listing_safe_text(text);
}

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += proto::utf8_decode_at(text, pos).len)
        ++count;
    return count;
}

EndpointDisplayRow endpoint_display_row(const EndpointListRow& row, std::string_view supplied,
                                        bool paint_on) {
    const EndpointRowStatus index = row.corrupt ? status_suspended : row.status;
    const std::string_view status_text = row.corrupt ? std::string_view("CORRUPT") : status_label(row.status);
    EndpointDisplayRow out;
    out.id = shown_cell(row.id);
    out.marker = status_badge(index, paint_on);
    out.supplied = shown_cell(supplied);
    out.second = shown_cell(row.state);
    out.status_cell = paint(status_text, status_colour(index), paint_on);
    out.status_width = char_count(status_text);
    out.third = shown_cell(row.description);
    return out;
}

std::string project_label_cell(std::optional<std::string_view> label) {
    if (!label) return "-";
    std::string cell(*label);
    cell += '/';
    return cell;
}

EndpointColumnWidths endpoint_column_widths(std::span<const EndpointDisplayRow> rows) {
    EndpointColumnWidths widths;
    for (const auto& row : rows) {
        widths.id = std::max(widths.id, char_count(row.id));
        widths.supplied = std::max(widths.supplied, char_count(row.supplied));
        widths.second = std::max(widths.second, char_count(row.second));
        widths.status = std::max(widths.status, row.status_width);
    }
    return widths;
}

std::string endpoint_display_line(const EndpointDisplayRow& row, const EndpointColumnWidths& widths,
                                  bool extra_column) {
    std::string line = "  ";
    line += row.marker;
    line += ' ';
    append_cell_padded(line, row.id, widths.id);
    line += "  ";
    append_cell_padded(line, row.supplied, widths.supplied);
    line += "  ";
    append_cell_padded(line, row.second, widths.second);
    line += "  ";
    line += row.status_cell;
    if (extra_column) {
        // The cell may carry escapes, so it is padded by its stored width.
        if (row.status_width < widths.status) line.append(widths.status - row.status_width, ' ');
        line += "  ";
        line += row.third;
    }
    line += '\n';
    return line;
}

std::string endpoint_display_table(std::span<const EndpointDisplayRow> rows, bool extra_column) {
    const auto widths = endpoint_column_widths(rows);
    std::string out;
    for (const auto& row : rows)
        out += endpoint_display_line(row, widths, extra_column);
    return out;
}

std::string unlisted_row_line(const UnlistedLineRow& row) {
    std::string line = "  ";
    append_cell_padded(line, shown_cell(row.id), 24);
    line += " UNLISTED  ";
    append_cell_padded(line, row.relation, 17);
    line += ' ';
    append_cell_padded(line, row.node ? shown_cell(proto::short_id(*row.node) + "\u2026") : "node unknown",
                       18);
    line += ' ';
    append_cell_padded(line, unlisted_presence_word(row.presence), 10);
    line += ' ';
    line += shown_cell(row.evidence);
    return line;
}

std::string render_unlisted_section(std::span<const UnlistedLineRow> rows, bool colour) {
    if (rows.empty()) return {};
    std::string out = paint(unlisted_heading, "38;5;135", colour);
    out += '\n';
    bool any_unknown = false;
    for (const auto& row : rows) {
        out += unlisted_row_line(row);
        out += '\n';
        any_unknown = any_unknown || row.presence == net::wire::Presence::Unknown;
    }
    if (any_unknown) {
        out += paint(unlisted_unknown_legend, "90", colour);
        out += '\n';
    }
    return out;
}

}  // namespace vyn::cli
