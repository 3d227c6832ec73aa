// The picker's event loop and what it does between two keys: the keys of
// every screen, the actions that run without leaving the picker (a shortcut
// file, an adapter change, a purge) with their status-line wording, and the
// terminal it draws on, behind an interface so the loop runs in memory too.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vyn/cli/model/purge_outcome.hpp"
#include "vyn/cli/picker/model.hpp"
#include "vyn/cli/tui/buffer.hpp"
#include "vyn/cli/tui/keys.hpp"

namespace vyn::cli::picker {

struct TermEvent {
    enum class Kind { Key, Resize } kind = Kind::Key;
    tui::KeyEvent key{};
};

// Where the loop draws and what it reads.
class PickerTerminal {
  public:
    virtual ~PickerTerminal() = default;
    // Paints a frame of the terminal's current size and sends what changed.
    virtual std::expected<void, std::error_code> draw(const std::function<void(tui::Buffer&)>& paint) = 0;
    // Blocks until the next event; there is no timeout.
    virtual std::expected<TermEvent, std::error_code> next_event() = 0;
    // The next draw repaints every cell.
    virtual std::expected<void, std::error_code> clear() = 0;
};

// What the in-loop actions reach outside the model.
struct PickerActions {
    std::function<std::string(std::string_view adapter, std::string_view id)> write_shortcut;
    std::function<std::optional<std::string>(std::string_view id, std::string_view adapter)> set_adapter;
    std::function<PurgeOutcome(std::string_view id)> purge;
    std::function<std::string(std::string_view adapter)> shortcut_basename;
};
// The purge routine of `vyn endpoint purge`, handed in by the command that
// runs the picker (the picker sits below the commands).
using PurgeRoutine = std::function<PurgeOutcome(std::string_view id)>;
// The real ones: the current directory's shortcut, info.json, the purge
// routine given (for an id that obeys the endpoint-id rule), the adapter
// registry.
PickerActions default_picker_actions(PurgeRoutine purge);

// One key on the current screen; none when it leaves nothing to act on.
std::optional<PickerOutcome> picker_handle_key(PickerModel& model, const tui::KeyEvent& key);

// Draws, reads, acts, until an outcome ends the run: Run, Rc, Wake or Quit.
// Lines that must outlive the screen (a purge's warnings) are added to
// `later`, for the caller to print once the terminal is back.
std::expected<PickerOutcome, std::error_code> picker_event_loop(PickerTerminal& terminal, PickerModel& model,
                                                                const PickerActions& actions,
                                                                std::vector<std::string>& later);

// "✓ shortcut written: <path>" and the other outcomes, for the current directory.
std::string picker_write_shortcut(std::string_view adapter, std::string_view id);
// Records the adapter in the endpoint's info.json; the error text when that fails.
std::optional<std::string> endpoint_set_adapter(std::string_view id, std::string_view adapter);
// The status line of a purge.
std::string purge_outcome_text(const PurgeOutcome& outcome);

}  // namespace vyn::cli::picker
