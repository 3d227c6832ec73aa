// The broker socket's frame reader as the broker reads its clients: JSON
// frames and binary frames of keys and output, however the stream is cut.
// Whatever it takes is within its form's bound; a binary frame re-encodes to
// the very bytes it came as; the same stream cut another way gives the same
// frames and the same end; and once a frame is refused nothing more is read
// (the connection ends there).
#include "harness.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/wire/frame.hpp"

namespace {

namespace vw = vyn::wire;

// A frame as compared across cuts: its form, its kind and its bytes.
struct Seen {
    bool binary = false;
    std::string kind;
    std::string bytes;
    bool operator==(const Seen&) const = default;
};

struct Outcome {
    std::vector<Seen> frames;
    std::optional<std::string> refused;
    bool operator==(const Outcome&) const = default;
};

// Takes every whole frame the buffer holds; false once one is refused.
bool drain(vw::FrameBuffer& buffer, Outcome& out) {
    while (auto next = buffer.next_any()) {
        if (!*next) {
            VYN_FUZZ_CHECK(next->error().kind == vw::IoError::Kind::InvalidData, "a refusal is invalid data");
            out.refused = next->error().text();
            return false;
        }
        if (auto* binary = std::get_if<vw::BinaryFrame>(&**next)) {
            VYN_FUZZ_CHECK(binary->bytes.size() <= vw::binary_frame_data_bytes, "a binary frame is within its bound");
            VYN_FUZZ_CHECK(binary->kind == vw::BinaryKind::Keys || binary->kind == vw::BinaryKind::Output,
                           "a binary frame is of a known kind");
            const std::string again =
                vw::binary_frame_encode(binary->kind, binary->session_id, binary->seq, binary->bytes);
            VYN_FUZZ_CHECK(again.size() == vw::binary_frame_prefix + binary->bytes.size(), "prefix and bytes");
            auto back = vw::binary_frame_decode(std::string_view(again).substr(4));
            VYN_FUZZ_CHECK(back && *back == *binary, "a binary frame re-encodes to what decodes equal");
            out.frames.push_back(Seen{true, std::to_string(static_cast<int>(binary->kind)),
                                      std::string(binary->bytes)});
        } else {
            const auto& envelope = std::get<vw::Envelope>(**next);
            const std::string body = envelope.payload.dump(-1, ' ', false, vw::Json::error_handler_t::replace);
            out.frames.push_back(Seen{false, envelope.kind, body});
        }
    }
    return true;
}

Outcome read_cut(const std::vector<std::string_view>& chunks) {
    vw::FrameBuffer buffer = vw::FrameBuffer::with_binary();
    Outcome out;
    for (const auto chunk : chunks) {
        buffer.append(chunk);
        if (!drain(buffer, out)) return out;
    }
    return out;
}

}  // namespace

VYN_FUZZ_TARGET(broker_frame_buffer) {
    const vyn::fuzz::CutStream in = vyn::fuzz::cut_stream(data, size);
    const Outcome cut = read_cut(in.chunks);
    const Outcome whole = read_cut({in.bytes});
    VYN_FUZZ_CHECK(cut == whole, "the same frames and the same end however the stream is cut");

    // A reader of JSON frames only never takes a binary one: the mark is a
    // claim past its bound, refused as it always was.
    vw::FrameBuffer json;
    json.append(in.bytes);
    while (auto next = json.next()) {
        if (!*next) break;
    }
    return 0;
}
