// The picker's key loop over a terminal in memory: the keys of each screen,
// Ctrl+C everywhere, the way back, and the actions that run without leaving
// the picker, each with the status line it leaves.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "picker_fixtures.hpp"
#include "vyn/cli/picker/picker_loop.hpp"

namespace vyn::cli::picker::loop_test {
namespace {

using namespace testing_rows;
using tui::KeyCode;
using Kind = PickerOutcome::Kind;

class MemoryTerminal final : public PickerTerminal {
  public:
    std::deque<TermEvent> events;
    std::string last_frame;
    int clears = 0;
    std::optional<std::error_code> draw_error;

    std::expected<void, std::error_code> draw(const std::function<void(tui::Buffer&)>& paint) override {
        if (draw_error) return std::unexpected(*draw_error);
        tui::Buffer frame(tui::Rect{0, 0, 100, 16});
        paint(frame);
        last_frame = frame.text();
        return {};
    }
    std::expected<TermEvent, std::error_code> next_event() override {
        // Out of script: the terminal is gone.
        if (events.empty()) return std::unexpected(std::make_error_code(std::errc::io_error));
        TermEvent event = events.front();
        events.pop_front();
        return event;
    }
    std::expected<void, std::error_code> clear() override {
        ++clears;
        return {};
    }

    MemoryTerminal& key(tui::KeyEvent key) {
        events.push_back(TermEvent{TermEvent::Kind::Key, key});
        return *this;
    }
    MemoryTerminal& code(KeyCode c) { return key(tui::code_key(c)); }
    MemoryTerminal& text(std::u32string_view typed) {
        for (char32_t c : typed)
            key(tui::char_key(c));
        return *this;
    }
    MemoryTerminal& ctrl_c() { return key(tui::char_key(U'c', true)); }
};

struct Recorded {
    std::vector<std::string> calls;
    std::optional<std::string> adapter_error;
    PurgeOutcome purge_answer;
};

PickerActions recording_actions(Recorded& rec) {
    PickerActions actions;
    actions.write_shortcut = [&rec](std::string_view adapter, std::string_view id) {
        rec.calls.push_back("shortcut " + std::string(adapter) + " " + std::string(id));
        return std::string("\u2713 shortcut written: /here/vyn-") + std::string(id) + ".sh";
    };
    actions.set_adapter = [&rec](std::string_view id, std::string_view adapter) {
        rec.calls.push_back("adapter " + std::string(id) + " " + std::string(adapter));
        return rec.adapter_error;
    };
    actions.purge = [&rec](std::string_view id) {
        rec.calls.push_back("purge " + std::string(id));
        return rec.purge_answer;
    };
    actions.shortcut_basename = [](std::string_view) { return std::string("vyn"); };
    return actions;
}

struct Ran {
    std::expected<PickerOutcome, std::error_code> outcome;
    std::vector<std::string> later;
};

Ran run_loop(MemoryTerminal& term, PickerModel& model, Recorded& rec) {
    std::vector<std::string> later;
    auto outcome = picker_event_loop(term, model, recording_actions(rec), later);
    return {std::move(outcome), std::move(later)};
}

TEST(PickerLoop, CtrlCLeavesFromAnyScreenWhileAPlainCIsTyped) {
    Recorded rec;
    {
        PickerModel model = list_model({local_row("a")});
        MemoryTerminal term;
        term.text(U"n").code(KeyCode::Enter).text(U"ec").ctrl_c();  // new endpoint: adapter, then the id
        auto ran = run_loop(term, model, rec);
        ASSERT_TRUE(ran.outcome.has_value());
        EXPECT_EQ(ran.outcome->kind, Kind::Quit);
        EXPECT_EQ(model.id_input, "ec");
    }
    {
        PickerModel model = list_model({local_row("a")});
        MemoryTerminal term;
        term.text(U"/c").ctrl_c();
        auto ran = run_loop(term, model, rec);
        EXPECT_EQ(ran.outcome->kind, Kind::Quit);
        EXPECT_EQ(model.filter, "c");
    }
}

TEST(PickerLoop, EscLeavesTheFilterThenGoesBackThenLeaves) {
    Recorded rec;
    PickerModel model = list_model({local_row("alpha"), local_row("beta")});
    MemoryTerminal term;
    term.text(U"/be").code(KeyCode::Esc);
    term.code(KeyCode::Down);  // filter input is off: keys act on the list again
    term.code(KeyCode::Esc).code(KeyCode::Esc);
    auto ran = run_loop(term, model, rec);
    ASSERT_TRUE(ran.outcome.has_value());
    EXPECT_EQ(ran.outcome->kind, Kind::Quit);
    EXPECT_EQ(model.filter, "be");
    EXPECT_FALSE(model.filter_active);
    EXPECT_EQ(model.screen, PickerScreen::KindMenu);
}

TEST(PickerLoop, BackspaceErasesWhereTextIsTypedAndGoesBackElsewhere) {
    Recorded rec;
    PickerModel model = list_model({local_row("a")});
    MemoryTerminal term;
    term.code(KeyCode::Enter).code(KeyCode::Backspace);             // Options, then back to the list
    term.text(U"n").code(KeyCode::Enter).code(KeyCode::Backspace);  // an empty id does not go back
    auto ran = run_loop(term, model, rec);
    EXPECT_FALSE(ran.outcome.has_value());  // ran out of keys
    EXPECT_EQ(model.screen, PickerScreen::IdEntry);
}

TEST(PickerLoop, KeysAreMatchedExactly) {
    Recorded rec;
    PickerModel model = list_model({local_row("a")});
    MemoryTerminal term;
    term.text(U"NX").code(KeyCode::Enter).text(U"HS");
    (void)run_loop(term, model, rec);
    EXPECT_EQ(model.screen, PickerScreen::Options);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_FALSE(model.status_line.has_value());
}

TEST(PickerLoop, AKeyReleaseDoesNothingAndKeepsTheStatus) {
    Recorded rec;
    PickerModel model = list_model({remote_row("r", "n", "n1")}, GroupMode::Subnets);
    MemoryTerminal term;
    term.text(U"x");
    tui::KeyEvent release = tui::char_key(U'n');
    release.kind = tui::KeyKind::Release;
    term.key(release);
    term.events.push_back(TermEvent{TermEvent::Kind::Resize, {}});
    (void)run_loop(term, model, rec);
    EXPECT_EQ(model.status_line, "! purge: local endpoints only (node-local records)");
    EXPECT_NE(term.last_frame.find("! purge: local endpoints only"), std::string::npos) << term.last_frame;
    EXPECT_EQ(model.screen, PickerScreen::EndpointList);
    // The next press clears it.
    term.code(KeyCode::Down);
    (void)run_loop(term, model, rec);
    EXPECT_FALSE(model.status_line.has_value());
}

TEST(PickerLoop, APurgeRemovesTheRowOrSaysWhyNot) {
    Recorded rec;
    PickerModel model = list_model({local_row("a"), local_row("b"), local_row("c")});
    model.list_cursor = 2;
    rec.purge_answer.result = PurgeResult::Purged;
    rec.purge_answer.notes = {"WARN: visibility rows of c stay"};
    MemoryTerminal term;
    term.text(U"x").code(KeyCode::Enter);
    auto ran = run_loop(term, model, rec);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"purge c"}));
    EXPECT_EQ(model.status_line, "PURGED:c");
    EXPECT_EQ(model.rows.size(), 2u);
    EXPECT_EQ(model.list_cursor, 1u);
    EXPECT_EQ(model.screen, PickerScreen::EndpointList);
    EXPECT_EQ(term.clears, 1);
    EXPECT_EQ(ran.later, rec.purge_answer.notes);  // said once the terminal is back

    rec.calls.clear();
    rec.purge_answer = {};
    rec.purge_answer.result = PurgeResult::StopFailed;
    rec.purge_answer.root_pid = 4242;
    term.text(U"x").code(KeyCode::Enter);
    (void)run_loop(term, model, rec);
    EXPECT_EQ(model.status_line, "! purge refused: session still running (root pid 4242)");
    EXPECT_EQ(model.rows.size(), 2u);
    EXPECT_EQ(model.screen, PickerScreen::EndpointList);
}

TEST(PickerLoop, PurgeOutcomeTexts) {
    auto text = [](PurgeResult result, std::string error = {},
                   std::optional<std::uint32_t> pid = std::nullopt) {
        PurgeOutcome outcome;
        outcome.result = result;
        outcome.error = std::move(error);
        outcome.root_pid = pid;
        return purge_outcome_text(outcome);
    };
    EXPECT_EQ(text(PurgeResult::OwnEndpoint), "! purge refused: this session's own endpoint");
    EXPECT_EQ(text(PurgeResult::Online), "! purge refused: endpoint is online");
    EXPECT_EQ(text(PurgeResult::StopFailed), "! purge refused: session still running");
    EXPECT_EQ(text(PurgeResult::Aborted), "! purge aborted");
    EXPECT_EQ(text(PurgeResult::TreeRemoveFailed, "busy"), "! purge failed: busy");
    EXPECT_EQ(text(PurgeResult::Reset), "engine room RESET (binding cleared)");
    EXPECT_EQ(text(PurgeResult::ElevationRequired), "! engine-room reset refused: run it elevated");
}

TEST(PickerLoop, AdapterChangeKeepsTheOldAdapterWhenItFails) {
    Recorded rec;
    PickerModel model = list_model({local_row("a")});
    // Options: StartNow, ChangeHarnessAdapter, ...
    MemoryTerminal term;
    term.code(KeyCode::Enter)
        .code(KeyCode::Down)
        .code(KeyCode::Enter)
        .code(KeyCode::Down)
        .code(KeyCode::Enter);
    rec.adapter_error = "info.json absent or unreadable";
    (void)run_loop(term, model, rec);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"adapter a testh:fast"}));
    EXPECT_EQ(model.status_line, "! adapter change failed: info.json absent or unreadable");
    EXPECT_EQ(model.screen, PickerScreen::Options);
    EXPECT_EQ(model.rows[0].adapter, "testh");

    rec.adapter_error.reset();
    term.code(KeyCode::Enter).code(KeyCode::Down).code(KeyCode::Enter);  // the cursor starts on testh now
    (void)run_loop(term, model, rec);
    EXPECT_EQ(model.status_line, "\u2713 harness adapter set: testh:fast");
    EXPECT_EQ(model.rows[0].adapter, "testh:fast");
    EXPECT_EQ(model.screen, PickerScreen::Options);
}

TEST(PickerLoop, ShortcutsAndHeadlessStartsFromTheConfirmScreens) {
    Recorded rec;
    auto row = local_row("a");
    row.prior_sessions = {prior("s1")};
    PickerModel model = list_model({row});
    MemoryTerminal term;
    term.code(KeyCode::Enter).code(KeyCode::Down).code(KeyCode::Enter).text(U"s");
    (void)run_loop(term, model, rec);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"shortcut testh a"}));
    EXPECT_EQ(model.screen, PickerScreen::SessionPick);
    EXPECT_NE(term.last_frame.find("\u2713 shortcut written: /here/vyn-a.sh"), std::string::npos);

    term.text(U"h");
    auto ran = run_loop(term, model, rec);
    ASSERT_TRUE(ran.outcome.has_value());
    EXPECT_EQ(ran.outcome->kind, Kind::Run);
    EXPECT_EQ(ran.outcome->mode, RunMode::Headless);
    EXPECT_EQ(ran.outcome->resume_session_id, "s1");
}

TEST(PickerLoop, ADrawFailureEndsTheLoopWithItsError) {
    Recorded rec;
    PickerModel model = list_model({local_row("a")});
    MemoryTerminal term;
    term.draw_error = std::make_error_code(std::errc::broken_pipe);
    auto ran = run_loop(term, model, rec);
    ASSERT_FALSE(ran.outcome.has_value());
    EXPECT_EQ(ran.outcome.error(), std::make_error_code(std::errc::broken_pipe));
}

}  // namespace
}  // namespace vyn::cli::picker::loop_test
