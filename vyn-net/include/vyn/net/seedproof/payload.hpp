#pragma once
// The binary forms of the roster and seed-sharing payloads of the seed-proof
// stream: integers big-endian; a byte string is a u32 length and its bytes;
// a text is a byte string that must be UTF-8. The reader is a cursor over a
// peer's body that never reads past its end, whatever a length claims.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vyn/proto/identity.hpp"

namespace vyn::net {

void payload_put_u32(proto::Bytes& out, std::uint32_t value);
void payload_put_u64(proto::Bytes& out, std::uint64_t value);
void payload_put_bytes(proto::Bytes& out, std::span<const std::uint8_t> bytes);
void payload_put_text(proto::Bytes& out, std::string_view text);

class PayloadCursor {
  public:
    explicit PayloadCursor(std::span<const std::uint8_t> body) : body_(body) {}

    // The next `n` bytes; none (and nothing taken) when fewer remain.
    std::optional<std::span<const std::uint8_t>> take(std::size_t n);
    std::optional<std::uint32_t> read_u32();
    std::optional<std::uint64_t> read_u64();
    std::optional<std::span<const std::uint8_t>> read_bytes();
    std::optional<std::string> read_text();  // none unless UTF-8
    bool at_end() const { return pos_ == body_.size(); }

  private:
    std::span<const std::uint8_t> body_;
    std::size_t pos_ = 0;
};

}  // namespace vyn::net
