#include "vyn/proto/emit.hpp"

#include <unistd.h>
#include <cerrno>
#include <ostream>

#include "vyn/proto/tunables.hpp"
#include "vyn/sys/write_all.hpp"

namespace vyn::proto {

namespace {

std::string_view strip_one_line_ending(std::string_view text) {
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
    }
    return text;
}

WriteResult write_stream(std::ostream& out, std::string_view bytes) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return std::unexpected(std::error_code(EIO, std::system_category()));
    return {};
}

}  // namespace

std::string escape_line(std::string_view text) {
    const std::string_view body = strip_one_line_ending(text);
    std::string out;
    out.reserve(body.size() + 1);
    for (char c : body) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    out += '\n';
    return out;
}

bool has_interior_line_break(std::string_view text) {
    return strip_one_line_ending(text).find_first_of("\r\n") != std::string_view::npos;
}

std::string with_trailing_newline(std::string_view text) {
    std::string out(text);
    if (!out.ends_with('\n')) out += '\n';
    return out;
}

WriteResult FdSink::write_all(std::string_view bytes) {
    return sys::write_all(fd_, bytes);
}

WriteResult StringSink::write_all(std::string_view bytes) {
    out_.append(bytes);
    return {};
}

std::unique_lock<std::recursive_mutex> lock_stderr() {
    // Never destroyed: threads and exit handlers may still emit while static
    // objects are torn down at exit.
    static auto* const mutex = new std::recursive_mutex;
    return std::unique_lock(*mutex);
}

WriteResult StderrSink::write_all(std::string_view bytes) {
    auto lock = lock_stderr();
    return sys::write_all(STDERR_FILENO, bytes);
}

WriteResult emit_line(Sink& sink, std::string_view text) {
    return sink.write_all(escape_line(text));
}
WriteResult emit_block(Sink& sink, std::string_view text) {
    return sink.write_all(with_trailing_newline(text));
}

WriteResult emit_line(std::ostream& out, std::string_view text) {
    return write_stream(out, escape_line(text));
}
WriteResult emit_block(std::ostream& out, std::string_view text) {
    return write_stream(out, with_trailing_newline(text));
}

WriteResult emit_line(std::string_view text) {
    StderrSink sink;
    return emit_line(sink, text);
}

WriteResult emit_block(std::string_view text) {
    StderrSink sink;
    return emit_block(sink, text);
}

bool log_debug_enabled() {
    return tunable_on("VYN_LOG_DEBUG");
}

void emit_debug_line(std::string_view text) {
    if (log_debug_enabled()) (void)emit_line(text);
}

}  // namespace vyn::proto
