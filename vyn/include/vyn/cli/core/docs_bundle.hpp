// The pieces of the docs bundle that the build's generator and the tests
// share: which commands get a section and under which anchor, where each
// manifest record is written, and the small Markdown subset the guide pages
// are written in.
#pragma once

#include <string>
#include <string_view>

#include "vyn/cli/core/help.hpp"

namespace vyn::cli::docs_bundle {

// A command has a section of its own unless it is hidden or the generated
// "help" subcommand.
bool documented(const Command& command);

// "vyn endpoint create" for the path root → endpoint → create.
std::string command_path_name(const CommandPath& path);

// "cmd-endpoint-create": the section's id in commands.html.
std::string command_anchor(const CommandPath& path);

// Where a manifest record's keys are written ("[session.<role>]"), or what a
// word of an enumeration is; empty for a name this build does not know.
std::string_view manifest_table_of(std::string_view record);

// Text safe inside HTML element text and attribute values.
std::string html_escape(std::string_view text);

// The Markdown subset of the guide pages: "#" headings (with ids), fenced
// code blocks, "- " lists, pipe tables and paragraphs; inline `code`,
// **strong** and [links](target). Everything else is text, escaped.
std::string markdown_to_html(std::string_view markdown);

// One line's inline markup (`code`, **strong**, [links](target)), escaped.
std::string inline_to_html(std::string_view line);

// The text of the first "# " heading, or "vyn".
std::string first_heading(std::string_view markdown);

}  // namespace vyn::cli::docs_bundle
