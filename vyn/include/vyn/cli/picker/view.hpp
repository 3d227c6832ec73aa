// One frame of the picker, drawn from the model alone into a cell buffer: the
// screen the model is on, with its blocks, lists, styles and footer. Every
// frame is built from scratch; nothing is kept between two.
#pragma once

#include <string>
#include <string_view>

#include "vyn/cli/picker/model.hpp"
#include "vyn/cli/tui/buffer.hpp"

namespace vyn::cli::picker {

// The colour of a row status in the picker's own palette.
tui::Color status_color(EndpointRowStatus code);
std::string_view option_label_base(EndpointOption option);
// An option's text as the options list shows it (the fork and shortcut
// entries name the current directory).
std::string option_label(const PickerModel& model, EndpointOption option);
// The footer hint of a screen with its suffix, as shown when no status is set.
std::string footer_hint(const PickerModel& model);

void picker_render(const PickerModel& model, tui::Buffer& frame);

}  // namespace vyn::cli::picker
