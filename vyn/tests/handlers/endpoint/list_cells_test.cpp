// The endpoint listing's drawn cells: status cells painted or plain, column
// widths in characters, and the unlisted section's fixed columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/cli/handlers/endpoint/list_cells.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"

namespace vyn::cli::list_cells_test {
namespace {

// The row is filled by position, so the values must follow the member order of EndpointListRow:
// id, state, description, project, corrupt, status. The empty optional is the project.
EndpointListRow list_row(std::string id, std::string state, EndpointRowStatus status, bool corrupt = false,
                         std::string description = "-") {
    return EndpointListRow{std::move(id), std::move(state), std::move(description),
                           std::nullopt,  corrupt,          status};
}

TEST(EndpointDisplayRow, StatusCellPaintedOrPlainKeepsItsWidth) {
    const auto row = list_row("ep1", "live_agent", status_harness_only);
    const auto plain = endpoint_display_row(row, "-", false);
    const auto painted = endpoint_display_row(row, "-", true);
    EXPECT_EQ(plain.status_cell, "ONLINE - HARNESS ONLY");
    // The colour adds five bytes before the text and four after it. The width is therefore carried
    // beside the cell and not measured from it: "ONLINE - HARNESS ONLY" stays 21 whether painted
    // or not.
    EXPECT_EQ(painted.status_cell, "\x1b[93mONLINE - HARNESS ONLY\x1b[0m");
    EXPECT_EQ(plain.marker, "\u25A2");
    EXPECT_EQ(painted.marker, "\x1b[93m\u25A2\x1b[0m");
    for (const auto& r : {plain, painted}) {
        EXPECT_EQ(r.status_width, 21u);
        // The second row is painted exactly when the first is, which the marker comparison tells.
        // Its ONLINE is only 6 wide, so the column takes its 21 from the first row.
        const std::vector<EndpointDisplayRow> rows = {
            r, endpoint_display_row(list_row("b", "-", status_online), "-", r.marker != plain.marker)};
        EXPECT_EQ(endpoint_column_widths(rows).status, 21u);
    }
}

TEST(EndpointDisplayRow, ACorruptRecordShowsCorruptInSuspendedsColourAndGlyph) {
    // The status passed is online, so the test shows that the corrupt flag decides text, colour
    // and glyph before the status is looked at.
    const auto row = list_row("bad", "corrupt", status_online, true);
    const auto painted = endpoint_display_row(row, "-", true);
    EXPECT_EQ(painted.status_cell, "\x1b[90mCORRUPT\x1b[0m");
    EXPECT_EQ(painted.marker, "\x1b[90m\u25A0\x1b[0m");
    EXPECT_EQ(painted.status_width, 7u);
    EXPECT_EQ(endpoint_display_row(row, "-", false).status_cell, "CORRUPT");
}

TEST(EndpointDisplayTable, ColumnsPadByCharactersAndTheExtraColumnPadsTheStatus) {
    const std::vector<EndpointDisplayRow> rows = {
        endpoint_display_row(list_row("\u7814\u7a76", "live_agent", status_online, false, "does research"),
                             project_label_cell("proj"), false),
        endpoint_display_row(list_row("alpha", "-", status_harness_only), project_label_cell(std::nullopt),
                             false),
    };
    // The id column is as wide as "alpha", 5. The two-character CJK id gets 3 blanks plus the 2
    // between columns, although it takes six bytes in UTF-8. ONLINE is the last column here and
    // gets no trailing blanks.
    EXPECT_EQ(endpoint_display_table(rows, false),
              "  \u25A0 \u7814\u7a76     proj/  live_agent  ONLINE\n"
              "  \u25A2 alpha  -      -           ONLINE - HARNESS ONLY\n");
    // Once a description follows, the status must be padded too: 6 characters, 15 blanks up to 21,
    // then the 2 between columns.
    EXPECT_EQ(endpoint_display_table(rows, true),
              "  \u25A0 \u7814\u7a76     proj/  live_agent  ONLINE                 does research\n"
              "  \u25A2 alpha  -      -           ONLINE - HARNESS ONLY  -\n");
    // Painting changes no padding: the escapes are not counted.
    const std::vector<EndpointDisplayRow> painted = {
        endpoint_display_row(list_row("a", "-", status_online), "-", true),
        endpoint_display_row(list_row("b", "-", status_unbound), "-", true),
    };
    // ONLINE is one shorter than UNBOUND, so three blanks follow its reset code and two follow the
    // other. The padding stands outside the colour.
    EXPECT_EQ(endpoint_display_table(painted, true),
              "  \x1b[32m\u25A0\x1b[0m a  -  -  \x1b[32mONLINE\x1b[0m   -\n"
              "  \x1b[31m\u25A0\x1b[0m b  -  -  \x1b[31mUNBOUND\x1b[0m  -\n");
}

TEST(EndpointDisplayRow, ControlCharactersFromOtherNodesAreReplaced) {
    // The description is split into two literals because a hex escape takes every hex digit after
    // it, and "\x9b31" would be read as one value. The bytes c2 9b are U+009B, a single character
    // that terminals may treat like ESC followed by "[".
    const auto row = list_row("ep\x1b]0;x\x07", "st\x1b[2J", status_online, false,
                              "d\xc2\x9b"
                              "31m");
    const auto shown = endpoint_display_row(row, "p\r/", false);
    // The cast matters where char is signed: the bytes of U+FFFD would be negative there and look
    // smaller than 0x20.
    for (const std::string* cell : {&shown.id, &shown.second, &shown.third, &shown.supplied})
        for (char c : *cell)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << *cell;
    // Only the control characters are replaced, one for one, and the printable rest of the
    // sequence stays. That leaves eight characters: e, p, the replacement, ], 0, ;, x and the
    // replacement again.
    EXPECT_EQ(shown.id, "ep\uFFFD]0;x\uFFFD");
    // The two-byte control character becomes one replacement character, not one for each byte.
    EXPECT_EQ(shown.third, "d\uFFFD31m");
    EXPECT_EQ(char_count(shown.id), 8u);
}

TEST(UnlistedSection, FixedColumnsAndTheLegendOnlyForAnUnknownAnswer) {
    using net::wire::Presence;
    // The three rows cover a presence that was answered, one that was never asked for and one that
    // stayed unknown. The second also has no node id.
    const std::vector<UnlistedLineRow> rows = {
        {"reviewer", "recent-traffic", std::string(64, 'f'), Presence::Listening, "outbound traffic 3m ago"},
        {"\u7814\u7a76", "admits-inbound", std::nullopt, std::nullopt, "this node's own rules name them"},
        {"far", "invited-outbound", std::string(64, 'e'), Presence::Unknown,
         "we knocked them; no answer has reached this node"},
    };
    // The 64-character node id is cut to its first eight characters and an ellipsis.
    EXPECT_EQ(
        unlisted_row_line(rows[0]),
        "  reviewer                 UNLISTED  recent-traffic    ffffffff\u2026          listening  outbound "
        "traffic 3m ago");
    // Padding counts characters here as well: the two-character id is followed by six more blanks
    // than the eight-character "reviewer". A missing node and a missing presence are spelled out,
    // so no column is left empty.
    EXPECT_EQ(
        unlisted_row_line(rows[1]),
        "  \u7814\u7a76                       UNLISTED  admits-inbound    node unknown       not asked  "
        "this node's own rules name them");
    const std::string section = render_unlisted_section(rows, false);
    EXPECT_EQ(section,
              "Known to this node, not listed in a shared subnet\n" + unlisted_row_line(rows[0]) + "\n" +
                  unlisted_row_line(rows[1]) + "\n" + unlisted_row_line(rows[2]) +
                  "\n  unknown \u2014 nobody answered, or their node cannot tell busy from offline (a "
                  "relay-hosted peer)\n");

    // An endpoint that was not asked is not an unknown answer, so its row alone brings no legend.
    const std::vector<UnlistedLineRow> asked_none = {rows[1]};
    EXPECT_EQ(render_unlisted_section(asked_none, true),
              "\x1b[38;5;135mKnown to this node, not listed in a shared subnet\x1b[0m\n" +
                  unlisted_row_line(rows[1]) + "\n");
    // Without rows even the heading is left out, so the caller can append the result
    // unconditionally.
    EXPECT_EQ(render_unlisted_section({}, true), "");
    const std::vector<UnlistedLineRow> unknown = {rows[2]};
    EXPECT_TRUE(render_unlisted_section(unknown, true)
                    .ends_with("\x1b[90m" + std::string(unlisted_unknown_legend) + "\x1b[0m\n"));
}

}  // namespace
}  // namespace vyn::cli::list_cells_test
