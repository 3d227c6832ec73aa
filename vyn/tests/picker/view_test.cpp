// Frames of the picker drawn into memory and read back as text and styles:
// the endpoint list with its tabs, group headers, badges and details, the
// footer's hint or status, the id entry's validation, and the confirm screens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picker_fixtures.hpp"
#include "vyn/cli/picker/view.hpp"
#include "vyn/cli/tui/widgets.hpp"

namespace vyn::cli::picker::view_test {
namespace {

using namespace testing_rows;
using tui::NamedColor;

tui::Buffer draw(const PickerModel& model, std::uint16_t width = 70, std::uint16_t height = 10) {
    tui::Buffer frame(tui::Rect{0, 0, width, height});
    picker_render(model, frame);
    return frame;
}

std::vector<std::string> rows_of(const tui::Buffer& frame) {
    std::vector<std::string> out;
    for (std::uint16_t y = 0; y < frame.area().height; ++y) {
        std::string row = frame.row_text(y);
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        out.push_back(std::move(row));
    }
    return out;
}

// The column where `needle` starts in row y, counted in cells; npos when absent.
std::size_t column_of(const tui::Buffer& frame, std::uint16_t y, std::string_view needle) {
    for (std::uint16_t x = 0; x < frame.area().width; ++x) {
        std::string rest;
        for (std::uint16_t k = x; k < frame.area().width; ++k)
            rest += frame.at(k, y).symbol;
        if (rest.starts_with(needle)) return x;
    }
    return std::string::npos;
}

TEST(PickerView, EndpointListFrame) {
    auto offline = local_row("alpha");
    offline.resources = "builds the docs site";
    offline.projects = {{"p1", "/work/proj", "proj"}};
    auto online = local_row("beta", EndpointLiveness::Online);
    online.state = "live_agent";  // controllable absent: harness only
    PickerModel model = list_model({online, offline});
    const auto frame = draw(model, 80);
    // Two panes of 40 cells, 38 inside their borders.
    auto pane = [](std::string_view text) {
        return "\u2502" + std::string(text) + std::string(38 - tui::text_width(text), ' ') + "\u2502";
    };
    const std::string bar = [] {
        std::string out;
        for (int i = 0; i < 38; ++i)
            out += "\u2500";
        return out;
    }();
    auto top = [&](std::string_view title) {
        std::string out = "\u250c" + std::string(title);
        for (std::size_t i = tui::text_width(title); i < 38; ++i)
            out += "\u2500";
        return out + "\u2510";
    };
    const std::vector<std::string> want = {
        "[ proj/ | box (here) | Subnets ]",
        top("Available endpoints:") + top("Description"),
        pane("local") + pane("status: OFFLINE"),
        pane("\u276f \u25a2 alpha") + pane("harness: testh"),
        pane("  \u25a2 beta") + pane("project history: proj"),
        pane("") + pane(""),
        pane("") + pane("builds the docs site"),
        pane("") + pane(""),
        "\u2514" + bar + "\u2518\u2514" + bar + "\u2518",
        "\u2190\u2192 category \u00b7 \u2191\u2193 item \u00b7 enter confirm \u00b7 esc back \u00b7 / filter "
        "\u00b7 "
        "n new \u00b7 x purge",
    };
    EXPECT_EQ(rows_of(frame), want);
    // The current group in the accent style, the others as hints.
    EXPECT_EQ(frame.at(2, 0).style, tui::fg(NamedColor::DarkGray));
    EXPECT_EQ(frame.at(column_of(frame, 0, "box"), 0).style, tui::fg(NamedColor::Cyan, tui::mod_bold));
    EXPECT_EQ(frame.at(column_of(frame, 0, "Subnets"), 0).style, tui::fg(NamedColor::DarkGray));
    // The row under the cursor is accent as a whole; its badge keeps its status colour.
    EXPECT_EQ(frame.at(column_of(frame, 3, "alpha"), 3).style, tui::fg(NamedColor::Cyan, tui::mod_bold));
    EXPECT_EQ(frame.at(3, 3).style, tui::fg(NamedColor::DarkGray, tui::mod_bold));
    EXPECT_EQ(frame.at(3, 4).style.fg, tui::Color::rgb(255, 176, 0));              // harness only
    EXPECT_EQ(frame.at(1, 2).style, tui::fg(NamedColor::DarkGray, tui::mod_dim));  // the group header
    EXPECT_EQ(frame.at(column_of(frame, 2, "OFFLINE"), 2).style,
              tui::fg(NamedColor::DarkGray, tui::mod_bold));

    // An online row under the cursor: no purge in the hint.
    model.list_cursor = 1;
    EXPECT_EQ(
        rows_of(draw(model, 80)).back(),
        "\u2190\u2192 category \u00b7 \u2191\u2193 item \u00b7 enter confirm \u00b7 esc back \u00b7 / filter "
        "\u00b7 n new");
}

TEST(PickerView, EmptyListAndItsDetailsPane) {
    PickerModel model = list_model({});
    model.screen = PickerScreen::EndpointList;
    const auto rows = rows_of(draw(model, 70, 6));
    EXPECT_EQ(rows[2].substr(0, std::string("\u2502no endpoints \u2014 press n to create").size()),
              "\u2502no endpoints \u2014 press n to create");
    // The details pane is only its titled block.
    const std::string inside_right =
        rows[2].substr(rows[2].rfind("\u2502\u2502") + std::string("\u2502\u2502").size());
    EXPECT_EQ(inside_right.find_first_not_of(' '), inside_right.find("\u2502"));
}

TEST(PickerView, GroupHeadersOnEveryChangeOfNode) {
    auto x = remote_row("x1", "aaa", "n1");
    x.subnets = {"lab", "home"};
    auto y = remote_row("y1", "bbb", "n2");
    y.subnets = {"lab"};
    auto z = remote_row("x2", "aaa", "n1");
    z.subnets = {"lab", "home"};
    PickerModel model = list_model({x, y, z}, GroupMode::Subnets);
    auto rows = rows_of(draw(model, 60, 12));
    EXPECT_EQ(rows[2], "\u2502aaa" + std::string(25, ' ') + "\u2502\u2502status: ONLINE" +
                           std::string(14, ' ') + "\u2502");
    EXPECT_EQ(rows[3].substr(0, std::string("\u2502  \u2514\u2500 lab, home").size()),
              "\u2502  \u2514\u2500 lab, home");
    EXPECT_NE(rows[4].find("x1"), std::string::npos);
    EXPECT_NE(rows[5].find("x2"), std::string::npos);  // same group: no second header
    EXPECT_TRUE(rows[6].starts_with("\u2502bbb")) << rows[6];
    // Filtered by score, a group that comes back gets its header again.
    model.filter = "x2";
    model.rows[1].id = "x2y";  // scores below x2 and above nothing from aaa
    model.rows[0].id = "xx2x";
    rows = rows_of(draw(model, 60, 12));
    std::vector<std::string> headers;
    for (const auto& row : rows)
        if (row.starts_with("\u2502aaa") || row.starts_with("\u2502bbb")) headers.push_back(row.substr(3, 3));
    EXPECT_EQ(headers, (std::vector<std::string>{"aaa", "bbb", "aaa"}));
    // The filter line replaces the footer while a filter is set.
    EXPECT_EQ(rows.back(), "/x2_");
}

TEST(PickerView, IdEntryShowsWhyTheIdIsRefusedUntilItPasses) {
    PickerModel model = list_model({local_row("a")});
    start_create(model, false);
    adapter_move(model, 2);
    adapter_confirm(model);
    id_push(model, U'a');
    id_push(model, U'!');
    auto frame = draw(model, 90, 8);
    auto rows = rows_of(frame);
    EXPECT_EQ(rows[0].substr(0, std::string("\u250cNew testh:fast endpoint\u2500").size()),
              "\u250cNew testh:fast endpoint\u2500");
    EXPECT_EQ(rows[3], "\u2502id: a!_" + std::string(81, ' ') + "\u2502");
    EXPECT_EQ(frame.at(5, 3).style, (tui::Style{std::nullopt, tui::mod_bold}));
    ASSERT_EQ(rows[5].substr(0, std::string("\u2502invalid: endpoint id").size()),
              "\u2502invalid: endpoint id");
    EXPECT_EQ(frame.at(1, 5).style, tui::fg(NamedColor::Red));
    id_pop(model);
    rows = rows_of(draw(model, 90, 8));
    EXPECT_EQ(rows[5], "\u2502" + std::string(88, ' ') + "\u2502");
}

TEST(PickerView, ConfirmScreensShowTheSelectionAndTheirFooter) {
    auto row = remote_row("far", "lab (12345678\u2026)", "n1");
    row.controller = "ops (87654321\u2026)";
    row.viewer_count = 2;
    row.adapter = "testh";
    row.project_ids = {"p9"};
    PickerModel model = list_model({row}, GroupMode::Subnets);
    model.shortcut_basenames["testh"] = "th";
    list_confirm(model);
    auto frame = draw(model, 80, 16);
    auto rows = rows_of(frame);
    EXPECT_TRUE(rows[1].starts_with("\u2502far ")) << rows[1];
    EXPECT_EQ(rows[2], "\u2502\u25a0 online \u2022 lab (12345678\u2026)" + std::string(52, ' ') + "\u2502");
    EXPECT_EQ(frame.at(1, 2).style.fg, tui::Color::of(NamedColor::Blue));
    EXPECT_EQ(rows[3].substr(0, std::string("\u2502controlled by ops (87654321\u2026) (+2 viewing)").size()),
              "\u2502controlled by ops (87654321\u2026) (+2 viewing)");
    EXPECT_EQ(rows[5].substr(0, std::string("\u2502Project history: p9").size()),
              "\u2502Project history: p9");
    EXPECT_EQ(rows[8].substr(0, std::string("\u2502\u276f View now (read-only)").size()),
              "\u2502\u276f View now (read-only)");
    EXPECT_NE(rows[12].find("Set shortcut here --> /work/proj/th-far.sh"), std::string::npos);
    EXPECT_EQ(rows.back(), "\u2191\u2193 option \u00b7 enter confirm \u00b7 esc back");

    // A shortcut's result stands where the hint was until the next key.
    auto local = local_row("a");
    local.prior_sessions = {prior("sess-12345678")};
    PickerModel pick = list_model({local});
    list_confirm(pick);
    enter_resume(pick);
    EXPECT_EQ(rows_of(draw(pick, 80, 14)).back(),
              "\u2191\u2193 session \u00b7 enter resume \u00b7 esc back \u00b7 h headless \u00b7 s shortcut");
    pick.status_line = "\u2713 shortcut written: /work/proj/vyn-a.sh";
    EXPECT_EQ(rows_of(draw(pick, 80, 14)).back(), "\u2713 shortcut written: /work/proj/vyn-a.sh");
    EXPECT_NE(rows_of(draw(pick, 80, 14))[8].find("boot - "), std::string::npos);
    // No status is ever shown on the adapter list.
    pick.screen = PickerScreen::ChangeAdapter;
    EXPECT_EQ(rows_of(draw(pick, 80, 14)).back(),
              "\u2191\u2193 adapter \u00b7 enter apply + back to confirm \u00b7 esc cancel");
}

TEST(PickerView, PurgeConfirmWrapsItsWarning) {
    PickerModel model = list_model({local_row("old1")});
    purge_request(model);
    const auto rows = rows_of(draw(model, 40, 8));
    EXPECT_EQ(rows[1], "\u2502Purge old1?                           \u2502");
    EXPECT_EQ(rows[3], "\u2502This removes EVERY node-local record  \u2502");
    EXPECT_EQ(rows[4], "\u2502for 'old1' \u2014 perch, session history,  \u2502");
    EXPECT_EQ(rows.back(), "enter purge \u00b7 esc back");
}

}  // namespace
}  // namespace vyn::cli::picker::view_test
