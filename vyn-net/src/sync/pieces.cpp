#include "vyn/net/sync/pieces.hpp"

#include <algorithm>
#include <cerrno>

#include "vyn/proto/base64.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::net::sync {

namespace {

constexpr std::size_t piece_most = proto::limits::transfer_piece_bytes;
// Canonical base64 of piece_most bytes: four characters per three bytes,
// padded. Texts up to this length are decoded, then judged by their bytes.
constexpr std::size_t piece_b64_most = (piece_most + 2) / 3 * 4;

// offset + length, or none when it does not fit in 64 bits.
std::optional<std::uint64_t> piece_end(std::uint64_t offset, std::size_t length) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, static_cast<std::uint64_t>(length), &end)) return std::nullopt;
    return end;
}

}  // namespace

PieceCutter PieceCutter::over_bytes(std::string_view bytes) {
    PieceCutter cutter;
    cutter.bytes_ = bytes;
    return cutter;
}

PieceCutter PieceCutter::over_file(const sys::Fd& fd, std::uint64_t from) {
    PieceCutter cutter;
    cutter.fd_ = &fd;
    cutter.offset_ = from;
    return cutter;
}

std::expected<std::optional<Piece>, std::error_code> PieceCutter::next() {
    if (ended_) return std::nullopt;
    Piece piece;
    piece.offset = offset_;
    if (fd_ == nullptr) {
        if (offset_ >= bytes_.size()) {
            ended_ = true;
            return std::nullopt;
        }
        piece.bytes.assign(bytes_.substr(static_cast<std::size_t>(offset_), piece_most));
    } else {
        auto read = sys::read_at(*fd_, offset_, piece_most);
        if (!read) return std::unexpected(read.error());
        if (read->empty()) {
            ended_ = true;
            return std::nullopt;
        }
        piece.bytes = std::move(*read);
    }
    auto end = piece_end(offset_, piece.bytes.size());
    if (!end) return std::unexpected(std::make_error_code(std::errc::value_too_large));
    offset_ = *end;
    return piece;
}

std::expected<std::string, std::string> piece_from_b64(std::string_view text) {
    if (text.size() > piece_b64_most)
        return std::unexpected("piece longer than " + std::to_string(piece_most) + " bytes");
    auto bytes = proto::b64_decode(text);
    if (!bytes) return std::unexpected(bytes.error().text());
    // The longest text also holds one or two bytes past the most.
    if (bytes->size() > piece_most)
        return std::unexpected("piece longer than " + std::to_string(piece_most) + " bytes");
    return std::move(*bytes);
}

std::string PlaceError::text() const {
    switch (kind) {
        case Kind::PastCap:
            return "piece ends past the allowed size";
        case Kind::TooLarge:
            return "piece longer than " + std::to_string(piece_most) + " bytes";
        case Kind::Io:
            break;
    }
    return io.message();
}

std::expected<PieceAssembler, std::error_code> PieceAssembler::create(const std::filesystem::path& path,
                                                                      std::uint64_t cap) {
    auto fd = sys::open_truncate(path, 0600);
    if (!fd) return std::unexpected(fd.error());
    return PieceAssembler(std::move(*fd), cap);
}

std::expected<void, PlaceError> PieceAssembler::place(std::uint64_t offset, std::string_view bytes) {
    if (bytes.size() > piece_most) return std::unexpected(PlaceError{PlaceError::Kind::TooLarge, {}});
    const auto end = piece_end(offset, bytes.size());
    if (!end || *end > cap_) return std::unexpected(PlaceError{PlaceError::Kind::PastCap, {}});
    if (auto written = sys::write_all_at(fd_, offset, bytes); !written)
        return std::unexpected(PlaceError{PlaceError::Kind::Io, written.error()});
    // An empty piece places nothing: counting its end would report bytes the
    // file never received.
    if (!bytes.empty()) end_ = std::max(end_, *end);
    return {};
}

}  // namespace vyn::net::sync
