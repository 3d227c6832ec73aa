#include "vyn/store/project/project_index.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/plain_json_scan.hpp"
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

// The index as project_index_write writes it, read straight into its record
// with no document tree between: a listing reads it whole on every run, and
// at a thousand endpoints the tree of its 190 KB costs several times the
// record itself. Anything the writer never writes (a repeated or unknown key,
// a null, a value of another type, a missing required member, another
// schema) makes it give up, and the general reader reads the text instead,
// so both read every text alike.
class WrittenIndexReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    ProjectIndex index;

    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool number_unsigned(number_unsigned_t v) override {
        switch (std::exchange(field_, Field::None)) {
            case Field::Schema:
                return v == project_index_schema;
            case Field::GeneratedMs:
                index.generated_ms = v;
                return true;
            case Field::UpdatedMs:
                project_->updated_ms = v;
                return true;
            default:
                return false;
        }
    }

    bool string(string_t& v) override {
        switch (std::exchange(field_, Field::None)) {
            case Field::SourceGeneration:
                index.source_generation = std::move(v);
                return true;
            case Field::ProjectId:
                project_->project_id = std::move(v);
                return true;
            case Field::ProjectDisplay:
                project_->display = std::move(v);
                return true;
            case Field::ProjectSource:
                project_->source = std::move(v);
                return true;
            case Field::RefId:
                project_->refs.back().id = std::move(v);
                return true;
            case Field::RefDir:
                project_->refs.back().dir = std::move(v);
                return true;
            case Field::RefDisplay:
                project_->refs.back().display = std::move(v);
                return true;
            case Field::RefSource:
                project_->refs.back().source = std::move(v);
                return true;
            case Field::CwdId:
                cwd_->id = std::move(v);
                return true;
            case Field::CwdDisplay:
                cwd_->display = std::move(v);
                return true;
            default:
                return false;
        }
    }

    bool start_object(std::size_t) override {
        const Field value_of = std::exchange(field_, Field::None);
        switch (at_) {
            case At::Start:
                return enter(At::Top);
            case At::Top:
                if (value_of == Field::Endpoints) return enter(At::Endpoints);
                if (value_of == Field::Cwds) return enter(At::Cwds);
                return false;
            case At::Endpoints:
                return value_of == Field::Entry && enter(At::Endpoint);
            case At::Refs:
                project_->refs.emplace_back();
                return enter(At::Ref);
            case At::Cwds:
                return value_of == Field::Entry && enter(At::Cwd);
            default:
                return false;
        }
    }

    bool end_object() override {
        switch (at_) {
            case At::Top:
                if (!(seen_ & bit(Field::Schema))) return false;
                leave();
                at_ = At::Done;
                return true;
            case At::Endpoints:
            case At::Cwds:
            case At::Endpoint:
                return leave();
            case At::Ref:
                return (seen_ & bit(Field::RefId)) && (seen_ & bit(Field::RefDisplay)) && leave();
            case At::Cwd:
                return (seen_ & bit(Field::CwdId)) && (seen_ & bit(Field::CwdDisplay)) && leave();
            default:
                return false;
        }
    }

    bool start_array(std::size_t) override {
        if (at_ != At::Endpoint || std::exchange(field_, Field::None) != Field::Refs) return false;
        return enter(At::Refs);
    }

    bool end_array() override { return at_ == At::Refs && leave(); }

    bool key(string_t& k) override {
        switch (at_) {
            case At::Top:
                return member(k, {{"schema", Field::Schema},
                                  {"generated_ms", Field::GeneratedMs},
                                  {"source_generation", Field::SourceGeneration},
                                  {"endpoints", Field::Endpoints},
                                  {"cwds", Field::Cwds}});
            case At::Endpoints: {
                auto [it, fresh] = index.endpoints.try_emplace(std::move(k));
                project_ = &it->second;
                field_ = Field::Entry;
                return fresh;
            }
            case At::Endpoint:
                return member(k, {{"project_id", Field::ProjectId},
                                  {"display", Field::ProjectDisplay},
                                  {"source", Field::ProjectSource},
                                  {"updated_ms", Field::UpdatedMs},
                                  {"refs", Field::Refs}});
            case At::Ref:
                return member(k, {{"id", Field::RefId},
                                  {"dir", Field::RefDir},
                                  {"display", Field::RefDisplay},
                                  {"source", Field::RefSource}});
            case At::Cwds: {
                auto [it, fresh] = index.cwds.try_emplace(std::move(k));
                cwd_ = &it->second;
                field_ = Field::Entry;
                return fresh;
            }
            case At::Cwd:
                return member(k, {{"id", Field::CwdId}, {"display", Field::CwdDisplay}});
            default:
                return false;
        }
    }

  private:
    // Where the reader stands: each object and array of the written shape.
    enum class At { Start, Top, Endpoints, Endpoint, Refs, Ref, Cwds, Cwd, Done };
    // The member whose value comes next.
    enum class Field : unsigned {
        None,
        Schema,
        GeneratedMs,
        SourceGeneration,
        Endpoints,
        Cwds,
        Entry,  // an endpoint's or a directory's object, under its key
        ProjectId,
        ProjectDisplay,
        ProjectSource,
        UpdatedMs,
        Refs,
        RefId,
        RefDir,
        RefDisplay,
        RefSource,
        CwdId,
        CwdDisplay,
    };
    struct Name {
        std::string_view key;
        Field field;
    };

    static unsigned bit(Field f) { return 1u << static_cast<unsigned>(f); }

    // A known member of the object the reader is in, seen once.
    bool member(const string_t& k, std::initializer_list<Name> names) {
        for (const auto& name : names)
            if (k == name.key) {
                if (seen_ & bit(name.field)) return false;
                seen_ |= bit(name.field);
                field_ = name.field;
                return true;
            }
        return false;
    }

    // The members seen are those of the innermost object: entering one keeps
    // its parent's, leaving it (the parser closes what it opened) brings them back.
    bool enter(At at) {
        outer_.push_back({at_, seen_});
        at_ = at;
        seen_ = 0;
        return true;
    }
    bool leave() {
        at_ = outer_.back().at;
        seen_ = outer_.back().seen;
        outer_.pop_back();
        return true;
    }

    struct Outer {
        At at;
        unsigned seen;
    };
    At at_ = At::Start;
    Field field_ = Field::None;
    unsigned seen_ = 0;
    std::vector<Outer> outer_;
    EndpointProject* project_ = nullptr;
    CwdProject* cwd_ = nullptr;
};

std::optional<ProjectIndex> read_as_written(std::string_view text) {
    // The lexer takes a NUL for the end of the input: the general reader says what it is.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    WrittenIndexReader reader;
    // The writer's own text is plain JSON, read without nlohmann's lexer.
    if (auto plain = proto::plain_json_scan(text, reader)) {
        if (!*plain) return std::nullopt;
        return std::move(reader.index);
    }
    reader = WrittenIndexReader{};
    try {
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false))
            return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return std::move(reader.index);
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
    if (auto written = read_as_written(*text)) return std::move(*written);
    return project_index_decode(*text);
}

ProjectIndexRead project_index_decode(std::string_view text) {
    // A key given twice counts once, with its later value.
    auto doc = proto::json_read<proto::Json>(text);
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
