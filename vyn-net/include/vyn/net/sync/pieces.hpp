#pragma once
// The pieces of a file transfer (a sync bundle, an update artifact): the
// sender cuts the bytes into pieces of at most transfer_piece_bytes, each at
// its offset; the receiver places each piece at its offset in a file of its
// own, in whatever order they come, and never past the size it allows.
// Nothing here is sized by a peer's offset or total: a piece's own length is
// bounded before it is decoded, and the file only ever holds what was written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vyn/sys/fd.hpp"

namespace vyn::net::sync {

struct Piece {
    std::uint64_t offset = 0;
    std::string bytes;
    bool operator==(const Piece&) const = default;
};

// Cuts bytes in memory, or a file from an offset, into consecutive pieces. A
// file piece may come shorter than the most (a short read); the cut stops at
// the end of the file.
class PieceCutter {
  public:
    static PieceCutter over_bytes(std::string_view bytes);
    // `fd` must outlive the cutter.
    static PieceCutter over_file(const sys::Fd& fd, std::uint64_t from = 0);

    // The next piece, none past the end.
    std::expected<std::optional<Piece>, std::error_code> next();

  private:
    PieceCutter() = default;
    std::string_view bytes_;
    const sys::Fd* fd_ = nullptr;
    std::uint64_t offset_ = 0;
    bool ended_ = false;
};

// A piece's bytes from its base64: refused when the text is not canonical
// standard base64 or would decode to more than transfer_piece_bytes (told by
// its length, before anything is decoded).
std::expected<std::string, std::string> piece_from_b64(std::string_view text);

struct PlaceError {
    enum class Kind {
        PastCap,   // the piece would end past the allowed size
        TooLarge,  // one piece longer than transfer_piece_bytes
        Io,
    } kind = Kind::Io;
    std::error_code io;
    std::string text() const;
};

// The receiving file: created (or emptied) close-on-exec, 0600; pieces placed
// at their offsets. A refused piece leaves the file as it was.
class PieceAssembler {
  public:
    static std::expected<PieceAssembler, std::error_code> create(const std::filesystem::path& path,
                                                                 std::uint64_t cap);

    std::expected<void, PlaceError> place(std::uint64_t offset, std::string_view bytes);
    std::expected<void, PlaceError> place(const Piece& piece) { return place(piece.offset, piece.bytes); }

    // The furthest end any placed piece reached (the file's size); an empty
    // piece places nothing and moves it not.
    std::uint64_t end() const { return end_; }
    std::uint64_t cap() const { return cap_; }
    const sys::Fd& fd() const { return fd_; }

  private:
    PieceAssembler(sys::Fd fd, std::uint64_t cap) : fd_(std::move(fd)), cap_(cap) {}
    sys::Fd fd_;
    std::uint64_t cap_;
    std::uint64_t end_ = 0;
};

}  // namespace vyn::net::sync
