// Small operations of the release cache and of reading staged release records:
// where a platform's artifact file lives and whether it is there, the entry of
// this build's platform in an update set, and lenient readings of members of a
// staged record's metadata JSON (a missing member, or one of another type,
// gives nothing).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vyn/store/io_error.hpp"
#include "vyn/update/release/release_records.hpp"

namespace vyn::update {

// One character of an artifact's file name: ASCII letters and digits, "-", "."
// and "_" stay; any other character, non-ASCII included, becomes "_".
char32_t artifact_file_name_char(char32_t c);
// Every character of the name through `artifact_file_name_char`; a byte that is
// not well-formed UTF-8 counts as one character of its own.
std::string sanitize_artifact_name(std::string_view name);
// <cache>/artifacts/<sanitized name>.bin. Only builds the path.
std::filesystem::path relcache_artifact_path(const std::filesystem::path& cache, std::string_view name);
// Whether anything (a file, a directory) stands at the triple's artifact path.
bool staged_artifact_present(const std::filesystem::path& cache, std::string_view triple);

// A failure to encode a record as JSON, as the I/O error the cache's writers return.
store::IoError json_error_as_invalid_data(const std::exception& error);

// A to Z become a to z; every other character, non-ASCII letters included, is kept.
std::string text_to_ascii_lowercase(std::string_view text);
bool text_is_non_empty(std::string_view text);

// The set's entry for this build's platform triple, or nothing.
const UpdateArtifactMetadata* platform_artifact_entry(
    const std::map<std::string, UpdateArtifactMetadata>& artifacts);

// The text of a JSON string, else nothing.
std::optional<std::string> json_value_text(const nlohmann::ordered_json& value);
// A JSON number holding a non-negative integer that fits 64 bits, else nothing.
std::optional<std::uint64_t> json_value_u64(const nlohmann::ordered_json& value);

}  // namespace vyn::update
