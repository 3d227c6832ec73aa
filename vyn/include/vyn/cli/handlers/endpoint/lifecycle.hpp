// `vyn endpoint create`, `start`, `resume` and `auto-start`, and the reports
// they share. Each handler returns the exit code and writes one line per
// outcome to standard error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vyn/cli/groups/endpoint.hpp"

namespace vyn::cli {

int endpoint_create_command(const endpoint_action::Create& args);
int endpoint_start_command(const endpoint_action::Start& args);
int endpoint_resume_command(const endpoint_action::Resume& args);
int endpoint_auto_start_command(const endpoint_action::AutoStart& args);

// NO_HARNESS_ADAPTER with no candidate, ADAPTER_UNSETTLED with several; 2.
int adapter_choice_failed_report(std::string_view id, std::span<const std::string> candidates);
// NO_SUCH_ENDPOINT for `verb` ("start", "resume", "auto-start"); 2.
int no_such_endpoint_report(std::string_view id, std::string_view verb);
// Keeps an explicit `--adapter` and working directory in info.json, so later
// starts and resumes default to them; a failed write is let go.
void endpoint_remember_launch(std::string_view id, const std::optional<std::string>& adapter,
                              const std::optional<std::string>& cwd);

}  // namespace vyn::cli
