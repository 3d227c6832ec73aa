#include "vyn/store/xfer/xfer_progress.hpp"

#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"

template <>
struct vyn::proto::Codec<vyn::store::XferProgress> {
    using R = vyn::store::XferProgress;
    static constexpr auto fields = std::tuple{
        field("xfer_id", &R::xfer_id),         field("path", &R::path),   field("bytes_done", &R::bytes_done),
        field("bytes_total", &R::bytes_total), field("state", &R::state),
    };
};

namespace vyn::store {

std::string_view xfer_direction_word(XferDirection direction) {
    return direction == XferDirection::Send ? "send" : "recv";
}

std::string xfer_id_sanitise(std::string_view xfer_id) {
    std::string out;
    out.reserve(xfer_id.size());
    std::size_t pos = 0;
    while (pos < xfer_id.size()) {
        auto c = proto::utf8_decode_at(xfer_id, pos);
        const bool keep = c.valid && ((c.ch >= 'a' && c.ch <= 'z') || (c.ch >= 'A' && c.ch <= 'Z') ||
                                      (c.ch >= '0' && c.ch <= '9') || c.ch == '-' || c.ch == '_');
        out += keep ? static_cast<char>(c.ch) : '_';
        pos += c.len;
    }
    return out;
}

std::string xfer_file_name(std::string_view xfer_id, XferDirection direction) {
    return xfer_id_sanitise(xfer_id) + "." + std::string(xfer_direction_word(direction)) + ".json";
}

IoResult<std::string> xfer_progress_json(const XferProgress& progress) {
    try {
        return proto::encode_record(progress).dump();
    } catch (const proto::Json::exception& e) {
        return std::unexpected(IoError::with_text(std::errc::illegal_byte_sequence, e.what()));
    }
}

IoResult<void> xfer_progress_write(const Path& dir, XferDirection direction, const XferProgress& progress) {
    if (auto made = create_private_dirs(dir); !made) return made;
    auto text = xfer_progress_json(progress);
    if (!text) return std::unexpected(std::move(text.error()));
    return write_atomic(dir / xfer_file_name(progress.xfer_id, direction), *text);
}

}  // namespace vyn::store
