// The pairing frame reader, fed a peer's stream: length prefixes then bodies.
// Every body the codec takes re-encodes to a body that decodes equal, and
// nothing it refuses is anything but a protocol error. (The first four bytes
// are the harness's cut seed, unused here: the codec reads whole bodies.)
#include "vyn/net/pairing/pairing_frame.hpp"
#include "harness.hpp"
#include "vyn/proto/limits.hpp"

namespace {

using vyn::net::CeremonyError;
using vyn::net::PairingFrame;

void check_body(std::span<const std::uint8_t> body) {
    auto frame = vyn::net::pairing_frame_decode(body);
    if (!frame) {
        VYN_FUZZ_CHECK(frame.error().kind == CeremonyError::Kind::Protocol,
                       "a refused body is a protocol error");
        return;
    }
    const vyn::proto::Bytes again = vyn::net::pairing_frame_encode(*frame);
    auto back = vyn::net::pairing_frame_decode(again);
    VYN_FUZZ_CHECK(back.has_value(), "a decoded frame re-encodes to a body that decodes");
    VYN_FUZZ_CHECK(*back == *frame, "and decodes equal");
    VYN_FUZZ_CHECK(vyn::net::pairing_frame_encode(*back) == again, "and encodes to the same bytes");
}

}  // namespace

VYN_FUZZ_TARGET(pairing_frame) {
    const vyn::fuzz::CutStream in = vyn::fuzz::cut_stream(data, size);
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(in.bytes.data()),
                                       in.bytes.size());

    // The whole input as one body, as a frame's body reaches the codec.
    if (rest.size() <= vyn::proto::limits::pairing_frame_bytes) check_body(rest);

    // The input as the stream: a prefix, its body, the next prefix, ... until
    // a prefix is refused or the bytes run out.
    while (rest.size() >= 4) {
        auto length = vyn::net::pairing_frame_length(rest.first<4>());
        if (!length) {
            VYN_FUZZ_CHECK(length.error().kind == CeremonyError::Kind::Protocol,
                           "a refused length is a protocol error");
            break;
        }
        VYN_FUZZ_CHECK(*length >= 1 && *length <= vyn::proto::limits::pairing_frame_bytes,
                       "a taken length is in bounds");
        rest = rest.subspan(4);
        if (rest.size() < *length) break;
        check_body(rest.first(*length));
        rest = rest.subspan(*length);
    }
    return 0;
}
