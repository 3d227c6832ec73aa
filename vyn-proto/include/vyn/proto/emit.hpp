#pragma once
// Line emission: every diagnostic, trace and status line of every role goes
// through emit_line (one logical line, whatever the text holds) or emit_block
// (text that really spans several lines). Each emission is one complete write
// on its sink, so lines from several threads never interleave within a line.
//
//   vyn::proto::emit_line("DAEMON_START_DECLINED: ...");       // standard error
//   vyn::proto::emit_line(sink, "WAN_FAIL: ...");               // any sink
//
// The write result is returned for callers that care; most ignore it, since a
// closed standard error is no reason to stop (the process ignores SIGPIPE).

#include <expected>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace vyn::proto {

using WriteResult = std::expected<void, std::error_code>;

// The one-line form: one trailing LF (or CR LF) removed, every other LF
// written as the two characters "\n" and CR as "\r", then exactly one LF.
std::string escape_line(std::string_view text);

// Whether the text holds a line break other than its one trailing line ending.
bool has_interior_line_break(std::string_view text);

// The block form: the text with one LF appended unless it already ends with one.
std::string with_trailing_newline(std::string_view text);

// Anything an emission can be written to. `write_all` writes every byte in
// one call or reports why it could not.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual WriteResult write_all(std::string_view bytes) = 0;
};

// A descriptor the caller owns (a socket, a pipe, a file).
class FdSink final : public Sink {
  public:
    explicit FdSink(int fd) : fd_(fd) {}
    WriteResult write_all(std::string_view bytes) override;

  private:
    int fd_;
};

// Collects emissions in memory (command output built before it is sent).
class StringSink final : public Sink {
  public:
    WriteResult write_all(std::string_view bytes) override;
    const std::string& str() const { return out_; }

  private:
    std::string out_;
};

// The process's standard error, locked for each write.
class StderrSink final : public Sink {
  public:
    WriteResult write_all(std::string_view bytes) override;
};

// The lock every emission to standard error takes. Hold it to keep several
// emissions together; it is recursive, so emitting while holding it is fine.
std::unique_lock<std::recursive_mutex> lock_stderr();

WriteResult emit_line(Sink& sink, std::string_view text);
WriteResult emit_block(Sink& sink, std::string_view text);

// A standard stream: the line is written with one write and flushed. A stream
// in a failed state afterwards is reported as an I/O error.
WriteResult emit_line(std::ostream& out, std::string_view text);
WriteResult emit_block(std::ostream& out, std::string_view text);

// Standard error, with one locked write per emission.
WriteResult emit_line(std::string_view text);
WriteResult emit_block(std::string_view text);

// Whether the logs are at their debug level (VYN_LOG_DEBUG): a line written
// for every message or stream is written only then, so a busy node's log
// grows with its events, not with its traffic.
bool log_debug_enabled();
// emit_line on standard error, at the debug level only.
void emit_debug_line(std::string_view text);

}  // namespace vyn::proto
