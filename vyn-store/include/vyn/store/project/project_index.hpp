// project-index.json: every endpoint of this machine, and every working
// directory the brain's index writer has looked at, mapped to a project. The
// writer is its one producer; the command line, the api verbs and the picker
// read it without a lock, relying on its whole replacement.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

inline constexpr std::uint32_t project_index_schema = 1;

// Source words of a ref: where the writer found the project.
inline constexpr std::string_view project_source_session_cwd = "session-cwd";
inline constexpr std::string_view project_source_origin_cwd = "origin-cwd";
inline constexpr std::string_view project_source_context_recency = "context-recency";

struct ProjectRefEntry {
    std::string id;
    std::string dir;  // as the endpoint recorded it; empty for a context-recency ref
    std::string display;
    std::optional<std::string> source{};
    friend bool operator==(const ProjectRefEntry&, const ProjectRefEntry&) = default;
};

// The project of one endpoint: its first ref's, or nothing when none was derived.
struct EndpointProject {
    std::optional<std::string> project_id{};
    std::optional<std::string> display{};
    std::optional<std::string> source{};
    std::uint64_t updated_ms = 0;
    std::vector<ProjectRefEntry> refs{};
    friend bool operator==(const EndpointProject&, const EndpointProject&) = default;
};

struct CwdProject {
    std::string id;
    std::string display;
    friend bool operator==(const CwdProject&, const CwdProject&) = default;
};

// Both maps keep their keys in byte order, the order the file is written in.
// `cwds` keys are cwd_key forms of the directories.
struct ProjectIndex {
    std::uint32_t schema = project_index_schema;
    std::uint64_t generated_ms = 0;
    std::string source_generation{};  // 16 lower-case hex digits; empty when unknown
    std::map<std::string, EndpointProject> endpoints{};
    std::map<std::string, CwdProject> cwds{};
    friend bool operator==(const ProjectIndex&, const ProjectIndex&) = default;
};

struct ProjectIndexReadError {
    enum class Kind { Absent, UnsupportedSchema, Invalid } kind = Kind::Invalid;
    std::uint32_t schema = 0;  // UnsupportedSchema: the low 32 bits of the file's schema
    std::string message;       // Invalid: the I/O or JSON reader's text, or "no schema field"
    std::string text() const;
};

using ProjectIndexRead = std::expected<ProjectIndex, ProjectIndexReadError>;

IoResult<Path> project_index_path();
Path project_index_path_in(const Path& home);
ProjectIndexRead project_index_read();
// Never repairs, renames or deletes the file.
ProjectIndexRead project_index_read_at(const Path& path);
// The general reader of the file's text (UTF-8 already checked), which reads
// any document; project_index_read_at tries a quicker one first that reads
// only the shape the writer writes, and gives the same answer.
ProjectIndexRead project_index_decode(std::string_view text);
// Compact JSON, optional members left out as the format says, replaced whole
// through a sibling temporary file; the parent directories are made (0700).
IoResult<void> project_index_write(const Path& path, const ProjectIndex& index);
// The compact text project_index_write stores.
IoResult<std::string> project_index_encode(const ProjectIndex& index);

// A digest of the "p-" pairs of (branch, tip) pairs, whatever their order:
// SHA-256 over the sorted "key:value\n" lines, its first 8 bytes as 16 hex digits.
std::string project_index_source_generation(const std::vector<std::pair<std::string, std::string>>& pairs);

// The entry under exactly this id; none for a failed read.
std::optional<EndpointProject> project_index_endpoint_project(const ProjectIndexRead& read,
                                                              std::string_view endpoint_id);
// The entry under the directory's cwd_key.
std::optional<CwdProject> project_index_cwd_project(const ProjectIndex& index, const Path& dir);

}  // namespace vyn::store
