#include "vyn/store/project/project_index.hpp"

#include <algorithm>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::proto {

template <>
struct Codec<store::ProjectRefEntry> {
    using R = store::ProjectRefEntry;
    static constexpr auto fields = std::tuple{
        field("id", &R::id, always, required),
        field("dir", &R::dir, omitted, default_empty),
        field("display", &R::display, always, required),
        field("source", &R::source, omitted, default_none),
    };
};

template <>
struct Codec<store::EndpointProject> {
    using R = store::EndpointProject;
    static constexpr auto fields = std::tuple{
        field("project_id", &R::project_id, omitted, default_none),
        field("display", &R::display, omitted, default_none),
        field("source", &R::source, omitted, default_none),
        field("updated_ms", &R::updated_ms, always, default_empty),
        field("refs", &R::refs, omitted, default_empty),
    };
};

template <>
struct Codec<store::CwdProject> {
    using R = store::CwdProject;
    static constexpr auto fields = std::tuple{
        field("id", &R::id, always, required),
        field("display", &R::display, always, required),
    };
};

template <>
struct Codec<store::ProjectIndex> {
    using R = store::ProjectIndex;
    static constexpr auto fields = std::tuple{
        field("schema", &R::schema, always, required),
        field("generated_ms", &R::generated_ms, always, default_empty),
        field("source_generation", &R::source_generation, always, default_empty),
        field("endpoints", &R::endpoints, always, default_empty),
        field("cwds", &R::cwds, omitted, default_empty),
    };
};

}  // namespace vyn::proto

namespace vyn::store {
namespace {

ProjectIndexReadError index_invalid(std::string message) {
    return ProjectIndexReadError{ProjectIndexReadError::Kind::Invalid, 0, std::move(message)};
}

}  // namespace

std::string ProjectIndexReadError::text() const {
    switch (kind) {
        case Kind::Absent:
            return "project index absent";
        case Kind::UnsupportedSchema:
            return "unsupported project index schema " + std::to_string(schema);
        case Kind::Invalid:
            break;
    }
    return message;
}

Path project_index_path_in(const Path& home) {
    return index_dir_in(home) / "project-index.json";
}

IoResult<Path> project_index_path() {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return project_index_path_in(*home);
}

ProjectIndexRead project_index_read() {
    auto path = project_index_path();
    if (!path) return std::unexpected(index_invalid(path.error().text()));
    return project_index_read_at(*path);
}

ProjectIndexRead project_index_read_at(const Path& path) {
    auto text = sys::read_file_bounded(path, proto::limits::project_index_bytes);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory)
            return std::unexpected(ProjectIndexReadError{ProjectIndexReadError::Kind::Absent, 0, {}});
        return std::unexpected(index_invalid(IoError::system(text.error()).text()));
    }
    if (!proto::is_valid_utf8(*text))
        return std::unexpected(index_invalid("stream did not contain valid UTF-8"));
    // A key given twice counts once, with its later value.
    auto doc = proto::json_read<proto::Json>(*text);
    if (!doc) return std::unexpected(index_invalid(doc.error().text()));
    const auto schema = doc->is_object() ? doc->find("schema") : doc->end();
    if (schema == doc->end() || !schema->is_number_unsigned())
        return std::unexpected(index_invalid("no schema field"));
    const auto number = schema->get<std::uint64_t>();
    if (number != project_index_schema)
        return std::unexpected(ProjectIndexReadError{
            ProjectIndexReadError::Kind::UnsupportedSchema, static_cast<std::uint32_t>(number), {}});
    auto index = proto::decode_record<ProjectIndex>(*doc);
    if (!index) return std::unexpected(index_invalid(index.error().text()));
    return std::move(*index);
}

IoResult<std::string> project_index_encode(const ProjectIndex& index) {
    try {
        return proto::encode_record(index).dump();
    } catch (const nlohmann::json::exception& e) {
        // Text that is not UTF-8 cannot be written as JSON.
        return std::unexpected(IoError::with_text(std::errc::illegal_byte_sequence, e.what()));
    }
}

IoResult<void> project_index_write(const Path& path, const ProjectIndex& index) {
    if (path.has_parent_path()) {
        if (auto made = create_private_dirs(path.parent_path()); !made) return made;
    }
    auto text = project_index_encode(index);
    if (!text) return std::unexpected(text.error());
    return write_atomic(path, *text);
}

std::string project_index_source_generation(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> lines;
    for (const auto& [key, value] : pairs)
        if (key.starts_with("p-")) lines.push_back(key + ":" + value);
    std::sort(lines.begin(), lines.end());
    proto::Sha256 digest;
    for (const auto& line : lines)
        digest.update(line).update("\n");
    const auto bytes = digest.finish();
    return proto::hex_encode(std::span<const std::uint8_t>(bytes.data(), 8));
}

std::optional<EndpointProject> project_index_endpoint_project(const ProjectIndexRead& read,
                                                              std::string_view endpoint_id) {
    if (!read) return std::nullopt;
    auto it = read->endpoints.find(std::string(endpoint_id));
    if (it == read->endpoints.end()) return std::nullopt;
    return it->second;
}

std::optional<CwdProject> project_index_cwd_project(const ProjectIndex& index, const Path& dir) {
    auto it = index.cwds.find(cwd_key(dir));
    if (it == index.cwds.end()) return std::nullopt;
    return it->second;
}

}  // namespace vyn::store
