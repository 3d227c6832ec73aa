// The text of an agent harness's transcript, obtained through the commands its
// adapter declares and returned as a line list: the digest extractor
// (`[digest]`) and the conversation history (`[history]`). Both only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/exec/runtime_error.hpp"
#include "vyn/runtime/manifest/digest.hpp"
#include "vyn/runtime/manifest/history.hpp"

namespace vyn::live {

// Split at line feeds, trailing white space removed from each line, empty
// lines dropped; leading white space stays.
std::vector<std::string> line_list(std::string_view text);

struct DigestFillError {
    enum class Kind : std::uint8_t { NoSource, Fill, Read, Extractor, Exited } kind = Kind::NoSource;
    std::optional<runtime::RuntimeError> cause;  // Fill, Extractor
    std::string detail;                          // Read: the I/O error's text; Exited: standard error
    std::optional<std::int32_t> exit_code;       // Exited
    std::string text() const;
};

struct HistoryFetchError {
    enum class Kind : std::uint8_t { MissingField, RuntimeFailure, Exited, Io } kind = Kind::MissingField;
    std::string field;  // MissingField: "fetcher", "locate_template" or "normalize_command"
    std::optional<runtime::RuntimeError> cause;  // RuntimeFailure
    std::string detail;                          // Exited: standard error; Io: the error's text
    std::optional<std::int32_t> exit_code;       // Exited
};

std::expected<std::vector<std::string>, DigestFillError> digest_fill(
    const runtime::manifest::Digest& digest, const std::optional<runtime::manifest::History>& history,
    const runtime::TemplateVars& vars, std::chrono::nanoseconds timeout,
    const std::optional<std::filesystem::path>& adapter_dir);
// The same run, its standard output whole: blank lines keep their places, so
// a line can be named by its number in the output.
std::expected<std::string, DigestFillError> digest_fill_output(
    const runtime::manifest::Digest& digest, const std::optional<runtime::manifest::History>& history,
    const runtime::TemplateVars& vars, std::chrono::nanoseconds timeout,
    const std::optional<std::filesystem::path>& adapter_dir);

std::expected<std::vector<std::string>, HistoryFetchError> history_fetch(
    const runtime::manifest::History& history, const runtime::TemplateVars& vars, std::string_view id,
    std::optional<std::string_view> parent, std::chrono::nanoseconds timeout);

}  // namespace vyn::live
