// The failure value of the store: the system's error of the failing step, or a
// fixed text of the store's own with the error kind it stands for.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace vyn::store {

struct IoError {
    std::error_code code;
    std::string detail;  // empty: the system's own text for `code`

    static IoError system(std::error_code ec) { return IoError{ec, {}}; }
    static IoError with_text(std::errc kind, std::string text) {
        return IoError{std::make_error_code(kind), std::move(text)};
    }

    bool is(std::errc kind) const { return code == std::make_error_condition(kind); }
    std::string text() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Lifts a platform-layer result into the store's error type.
template <class T>
IoResult<T> lift(std::expected<T, std::error_code>&& r) {
    if (!r) return std::unexpected(IoError::system(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

}  // namespace vyn::store
