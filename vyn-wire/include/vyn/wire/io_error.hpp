#pragma once
// The failure of an operation on a local socket: an operating-system error or a
// content error (invalid data), each with its kind and its text. Every frame,
// handshake and connection operation of the daemon's sockets returns it.

#include <string>
#include <string_view>
#include <system_error>

namespace vyn::wire {

struct IoError {
    enum class Kind {
        NotFound,
        PermissionDenied,
        ConnectionRefused,
        ConnectionReset,
        BrokenPipe,
        AddrInUse,
        TimedOut,
        UnexpectedEof,
        InvalidData,
        Unsupported,
        Other,
    };
    Kind kind = Kind::Other;
    std::string message;
    std::error_code code;  // the operating-system error, when there is one

    std::string text() const { return message; }
    // The kind as the diagnostics name it: "BrokenPipe", "InvalidData", ...
    std::string_view kind_name() const;

    static IoError from_os(std::error_code code);
    static IoError invalid_data(std::string message);
    static IoError unexpected_eof();
    static IoError broken_pipe(std::string message);
    static IoError timed_out(std::string message);
};

}  // namespace vyn::wire
