/*
 * Converts the release documents between JSON text and records, and renders release metadata as
 * one line of text. Each Codec pairs the keys of a record with the members they fill. Reads go
 * through read_record, which first parses with a list of where records stand, so that repeated
 * known keys are refused, and then decodes the tree. A wrapper carries its metadata as a text, so
 * reading a whole release takes two calls: one for the wrapper, one for metadata_json. Only the
 * two wrappers are written.
 */
#include "vyn/update/release/release_records.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::update {

// The revoked ids: an array of texts read as a set, so order and repetition do not matter.
struct StringSetForm {
    // The set is sorted, so equal sets give the same text: ids inserted as "b", "a" are written as
    // "a", "b".
    static void write(proto::Json& out, const std::set<std::string>& v) {
        out = proto::Json::array();
        for (const auto& s : v)
            out.push_back(s);
    }
    template <class J>
    static std::expected<std::set<std::string>, proto::RecordError> read(const J& in) {
        if (!in.is_array()) return std::unexpected(proto::RecordError::invalid("expected an array of texts"));
        std::set<std::string> out;
        for (const auto& item : in) {
            // One item of the wrong type fails the whole read. Skipping it would quietly leave an
            // id out of the revoked set.
            if (!item.is_string())
                return std::unexpected(proto::RecordError::invalid("expected an array of texts"));
            out.insert(item.template get<std::string>());
        }
        return out;
    }
};

}  // namespace vyn::update

namespace vyn::proto {

using namespace vyn::update;

template <>
struct Codec<SignedRelease> {
    static constexpr auto fields = std::tuple{
        field("metadata_json", &SignedRelease::metadata_json),
        field("signature_hex", &SignedRelease::signature_hex),
    };
};

// The keys must stay the same as those of SignedRelease, because relcache_load_staged reads
// release.json through this form for both kinds. A further required key on this record alone would
// make stored single releases unreadable.
template <>
struct Codec<SignedUpdateSet> {
    static constexpr auto fields = std::tuple{
        field("metadata_json", &SignedUpdateSet::metadata_json),
        field("signature_hex", &SignedUpdateSet::signature_hex),
    };
};

template <>
struct Codec<ReleaseMetadata> {
    // These names serve twice: they drive encoding and decoding, and record_field_names hands them
    // to the parser as the keys that may not repeat.
    static constexpr auto fields = std::tuple{
        field("version", &ReleaseMetadata::version),
        field("channel", &ReleaseMetadata::channel),
        field("expires_at_ms", &ReleaseMetadata::expires_at_ms),
        field("key_id", &ReleaseMetadata::key_id),
        field("artifact_sha256", &ReleaseMetadata::artifact_sha256),
        field("brain_ipc_version", &ReleaseMetadata::brain_ipc_version),
        field("broker_resource_abi", &ReleaseMetadata::broker_resource_abi),
        field("product_version", &ReleaseMetadata::product_version, always, default_empty),
    };
};

template <>
struct Codec<UpdateArtifactMetadata> {
    // The two stamps stand in each artifact entry, whereas ReleaseMetadata holds them at its top
    // level, so the builds of one set may differ in them.
    static constexpr auto fields = std::tuple{
        field("artifact_sha256", &UpdateArtifactMetadata::artifact_sha256),
        field("brain_ipc_version", &UpdateArtifactMetadata::brain_ipc_version),
        field("broker_resource_abi", &UpdateArtifactMetadata::broker_resource_abi),
        field("asset_name", &UpdateArtifactMetadata::asset_name, omitted, default_none),
    };
};

template <>
struct Codec<UpdateDocsMetadata> {
    static constexpr auto fields = std::tuple{
        field("asset_name", &UpdateDocsMetadata::asset_name),
        field("sha256", &UpdateDocsMetadata::sha256),
    };
};

template <>
struct Codec<UpdateSetProvenance> {
    static constexpr auto fields = std::tuple{
        field("git_commit", &UpdateSetProvenance::git_commit, omitted, default_none),
        field("git_dirty", &UpdateSetProvenance::git_dirty, omitted, default_none),
        field("build_host", &UpdateSetProvenance::build_host, omitted, default_none),
        field("build_timestamp_ms", &UpdateSetProvenance::build_timestamp_ms, omitted, default_none),
    };
};

template <>
struct Codec<UpdateSetMetadata> {
    // The artifacts key has no default, unlike provenance and docs. relcache_load_staged relies on
    // this: metadata of a single release has no artifacts, fails to read as a set and is then
    // taken as a single release. With a default it would pass as a set without files, and the
    // release would be reported as not staged.
    static constexpr auto fields = std::tuple{
        field("version", &UpdateSetMetadata::version),
        field("channel", &UpdateSetMetadata::channel),
        field("expires_at_ms", &UpdateSetMetadata::expires_at_ms),
        field("key_id", &UpdateSetMetadata::key_id),
        field("artifacts", &UpdateSetMetadata::artifacts),
        field("provenance", &UpdateSetMetadata::provenance, omitted, default_none),
        field("product_version", &UpdateSetMetadata::product_version, always, default_empty),
        field("docs", &UpdateSetMetadata::docs, omitted, default_none),
    };
};

template <>
struct Codec<ReleaseKeysFile> {
    static constexpr auto fields = std::tuple{
        field("keys", &ReleaseKeysFile::keys, omitted, default_empty),
        field_as<StringSetForm>("revoked", &ReleaseKeysFile::revoked, omitted, default_empty),
        field("channel", &ReleaseKeysFile::channel, omitted, default_none),
    };
};

}  // namespace vyn::proto

namespace vyn::update {

namespace {

// Where each document's records stand: a repeat of a key its record lists is
// an error; the maps `keys` and `artifacts`, and keys no record lists, keep
// the later value.
template <class R>
std::vector<store::ListedKeys> at_root() {
    // The empty path stands for the root object, which is enough for documents without nested
    // records.
    return {{"", store::record_field_names<R>()}};
}

const std::vector<store::ListedKeys>& update_set_records() {
    // The paths have to follow the layout of the codecs, with the star standing for a platform
    // name. Two artifact_sha256 keys in one entry are therefore an error. A new nested record
    // needs its own row, or a repeated key in it would silently keep the later value.
    static const std::vector<store::ListedKeys> records{
        {"", store::record_field_names<UpdateSetMetadata>()},
        {"/artifacts/*", store::record_field_names<UpdateArtifactMetadata>()},
        {"/provenance", store::record_field_names<UpdateSetProvenance>()},
        {"/docs", store::record_field_names<UpdateDocsMetadata>()},
    };
    return records;
}

template <class R>
std::expected<R, std::string> read_record(std::string_view text,
                                          const std::vector<store::ListedKeys>& records) {
    auto doc = store::parse_stored_json_listed(text, records);
    if (!doc) return std::unexpected(doc.error().text_without_input());
    // Text that parsed can still fail here, when its keys or types do not fit the record. Both
    // stages report their failure as plain text.
    auto record = proto::decode_record<R>(*doc);
    if (!record) return std::unexpected(record.error().text());
    return std::move(*record);
}

template <class W>
std::expected<std::string, std::string> write_wrapper(const W& wrapper) {
    try {
        // Strict handling throws on a text that is not UTF-8, and the catch turns that into an
        // error value. Replacement characters would alter metadata_json or signature_hex without
        // notice.
        return proto::encode_record(wrapper).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected("a text of the wrapper is not valid UTF-8");
    }
}

}  // namespace

std::expected<SignedRelease, std::string> signed_release_read(std::string_view text) {
    // The list is built on the first call and then reused; C++ makes this initialisation safe
    // across threads.
    static const auto records = at_root<SignedRelease>();
    return read_record<SignedRelease>(text, records);
}

std::expected<SignedUpdateSet, std::string> signed_update_set_read(std::string_view text) {
    static const auto records = at_root<SignedUpdateSet>();
    return read_record<SignedUpdateSet>(text, records);
}

std::expected<ReleaseMetadata, std::string> release_metadata_read(std::string_view text) {
    static const auto records = at_root<ReleaseMetadata>();
    return read_record<ReleaseMetadata>(text, records);
}

std::expected<UpdateSetMetadata, std::string> update_set_metadata_read(std::string_view text) {
    return read_record<UpdateSetMetadata>(text, update_set_records());
}

std::expected<ReleaseKeysFile, std::string> release_keys_file_read(std::string_view text) {
    static const auto records = at_root<ReleaseKeysFile>();
    return read_record<ReleaseKeysFile>(text, records);
}

std::expected<std::string, std::string> signed_release_write(const SignedRelease& wrapper) {
    return write_wrapper(wrapper);
}

std::expected<std::string, std::string> signed_update_set_write(const SignedUpdateSet& wrapper) {
    return write_wrapper(wrapper);
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const proto::Utf8Char c = proto::utf8_decode_at(text, pos);
        switch (c.ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c.ch < 0x20 || (c.ch >= 0x7F && c.ch <= 0x9F))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.ch));
                else
                    proto::utf8_append(out, c.ch);
        }
        pos += c.len;
    }
    out += '"';
    return out;
}

std::string release_metadata_debug(const ReleaseMetadata& m) {
    // Texts pass through debug_quoted, so a quote or line feed in a field cannot break up the
    // single line.
    return fmt::format(
        "ReleaseMetadata {{ version: {}, channel: {}, expires_at_ms: {}, key_id: {}, artifact_sha256: {}, "
        "brain_ipc_version: {}, broker_resource_abi: {}, product_version: {} }}",
        m.version, debug_quoted(m.channel), m.expires_at_ms, debug_quoted(m.key_id),
        debug_quoted(m.artifact_sha256), m.brain_ipc_version, m.broker_resource_abi,
        debug_quoted(m.product_version));
}

CompatStamps release_compat_stamps(const ReleaseMetadata& metadata) {
    // The values are matched by position, IPC version first and then ABI. Swapping them could
    // still compile and would make compat_classify compare the wrong numbers.
    return {metadata.brain_ipc_version, metadata.broker_resource_abi};
}

CompatStamps artifact_compat_stamps(const UpdateArtifactMetadata& artifact) {
    return {artifact.brain_ipc_version, artifact.broker_resource_abi};
}

}  // namespace vyn::update
