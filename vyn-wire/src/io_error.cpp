/*
 * Turns operating-system error codes and failures found in the program itself into one IoError
 * value holding a kind, a message and an error code. from_os sorts a system code into a kind,
 * while the other makers fix the kind themselves and take or supply the message. Callers can then
 * branch on the kind without knowing which errno lay beneath it.
 */
#include "vyn/wire/io_error.hpp"

#include <cerrno>

namespace vyn::wire {

std::string_view IoError::kind_name() const {
    switch (kind) {
        case Kind::NotFound:
            return "NotFound";
        case Kind::PermissionDenied:
            return "PermissionDenied";
        case Kind::ConnectionRefused:
            return "ConnectionRefused";
        case Kind::ConnectionReset:
            return "ConnectionReset";
        case Kind::BrokenPipe:
            return "BrokenPipe";
        case Kind::AddrInUse:
            return "AddrInUse";
        case Kind::TimedOut:
            return "TimedOut";
        case Kind::UnexpectedEof:
            return "UnexpectedEof";
        case Kind::InvalidData:
            return "InvalidData";
        case Kind::Unsupported:
            return "Unsupported";
        case Kind::Other:
            return "Other";
    }
    // Serves a value that matched no case; with no default in the switch, compilers that check
    // enumerators can point out a kind added without a name.
    return "Other";
}

IoError IoError::from_os(std::error_code code) {
    Kind kind = Kind::Other;
    // The numbers below are errno values, which have this meaning only in the system category. A
    // code from another category stays Other, with its message and value kept.
    if (code.category() == std::system_category()) {
        switch (code.value()) {
            case ENOENT:
                kind = Kind::NotFound;
                break;
            case EACCES:
            case EPERM:
                kind = Kind::PermissionDenied;
                break;
            case ECONNREFUSED:
                kind = Kind::ConnectionRefused;
                break;
            case ECONNRESET:
                kind = Kind::ConnectionReset;
                break;
            case EPIPE:
                kind = Kind::BrokenPipe;
                break;
            case EADDRINUSE:
                kind = Kind::AddrInUse;
                break;
            case ETIMEDOUT:
                kind = Kind::TimedOut;
                break;
            default:
                break;
        }
    }
    return IoError{kind, code.message(), code};
}

IoError IoError::invalid_data(std::string message) {
    // No system call failed here, so the error code stays empty.
    return IoError{Kind::InvalidData, std::move(message), {}};
}

IoError IoError::unexpected_eof() {
    return IoError{Kind::UnexpectedEof, "end of stream", {}};
}

IoError IoError::broken_pipe(std::string message) {
    return IoError{Kind::BrokenPipe, std::move(message), std::make_error_code(std::errc::broken_pipe)};
}

IoError IoError::timed_out(std::string message) {
    return IoError{Kind::TimedOut, std::move(message), std::make_error_code(std::errc::timed_out)};
}

}  // namespace vyn::wire
