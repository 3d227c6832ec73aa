#include "vyn/store/custody/psyche_custody.hpp"

#include <uuid/uuid.h>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {
namespace {

struct PsycheCustody {
    std::string session_id;
};

}  // namespace
}  // namespace vyn::store

template <>
struct vyn::proto::Codec<vyn::store::PsycheCustody> {
    using R = vyn::store::PsycheCustody;
    static constexpr auto fields = std::tuple{field("session_id", &R::session_id)};
};

namespace vyn::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view custody_file = "psyche-custody.json";

}  // namespace

std::string psyche_session_id_new() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

std::optional<std::string> psyche_custody_read(const Path& endpoint_dir) {
    auto text = store::read_document(endpoint_dir / custody_file);
    if (!text) return std::nullopt;
    auto doc = proto::json_read<proto::Json>(*text);
    if (!doc) return std::nullopt;
    auto record = proto::decode_record<PsycheCustody>(*doc);
    if (!record) return std::nullopt;
    auto id = proto::trim_unicode_white_space(record->session_id);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

IoResult<void> psyche_custody_write(const Path& endpoint_dir, std::string_view session_id) {
    if (auto made = create_private_dirs(endpoint_dir); !made) return made;
    std::string text;
    try {
        text = proto::encode_record(PsycheCustody{std::string(session_id)}).dump();
    } catch (const proto::Json::exception& e) {
        return std::unexpected(IoError::with_text(std::errc::illegal_byte_sequence, e.what()));
    }
    return write_atomic_durable(endpoint_dir / custody_file, text);
}

IoResult<void> psyche_custody_clear(const Path& endpoint_dir) {
    if (auto removed = sys::remove_file(endpoint_dir / custody_file);
        !removed && removed.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(IoError::system(removed.error()));
    return {};
}

std::optional<std::string> psyche_custody_holder(const Path& endpoint_root, std::string_view session_id) {
    std::error_code ec;
    fs::directory_iterator endpoints(endpoint_root, ec);
    if (ec) return std::nullopt;
    for (; endpoints != fs::directory_iterator(); endpoints.increment(ec)) {
        if (ec) break;
        std::error_code nested_ec;
        fs::directory_iterator nested(endpoints->path() / "nested", nested_ec);
        if (nested_ec) continue;
        for (; nested != fs::directory_iterator(); nested.increment(nested_ec)) {
            if (nested_ec) break;
            if (psyche_custody_read(nested->path()) == session_id)
                return proto::lossy_utf8(nested->path().filename().string());
        }
    }
    return std::nullopt;
}

}  // namespace vyn::store
