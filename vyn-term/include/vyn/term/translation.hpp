// The translation child: an adapter's own program that turns each message for
// a session into key commands. We write it one JSON line per input record
// (`ToBinary`) and read `KeyCmd` lines back on the terminals' loop, which
// sends them on a channel to the session's inject worker.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vyn/sys/term_child.hpp"
#include "vyn/term/channel.hpp"
#include "vyn/term/keys.hpp"
#include "vyn/term/pty.hpp"

namespace vyn::term {

struct TranslationOutput;
struct TranslationEnd;

// One input line for the translation program, tagged by "type".
struct ToBinary {
    enum class Kind { Init, Event, Input } kind = Kind::Input;
    std::string endpoint_id;  // Init
    std::string node;         // Init
    std::string envelope;     // Event
    bool operator==(const ToBinary&) const = default;

    static ToBinary init(std::string endpoint_id, std::string node) {
        return {Kind::Init, std::move(endpoint_id), std::move(node), {}};
    }
    static ToBinary event(std::string envelope) { return {Kind::Event, {}, {}, std::move(envelope)}; }
    static ToBinary input() { return {Kind::Input, {}, {}, {}}; }
};

// {"type":"init","endpoint_id":…,"node":…}, {"type":"event","envelope":…}
// or {"type":"input"}, compact, without the line feed.
std::string to_binary_json(const ToBinary& record);

// Where diagnostic lines go (the daemon passes its line emitter).
using LineSink = std::function<void(std::string_view)>;

class TranslationChild {
  public:
    TranslationChild(const TranslationChild&) = delete;
    TranslationChild& operator=(const TranslationChild&) = delete;
    // Releasing the child shuts it down (translation_child_shutdown).
    ~TranslationChild();

    std::optional<std::uint32_t> pid() const;
    // Whether the program is still held (not yet shut down).
    bool has_process() const;

  private:
    TranslationChild() = default;
    friend std::expected<std::unique_ptr<TranslationChild>, TermError> translation_child_spawn(
        const std::vector<std::string>&, Sender<KeyCmd>, LineSink, std::function<void()>,
        const std::optional<std::filesystem::path>&);
    friend std::expected<void, std::error_code> translation_write_envelope(TranslationChild&,
                                                                           const ToBinary&);
    friend void translation_child_shutdown(TranslationChild&);
    friend void watch_end(TranslationChild&);

    std::shared_ptr<ChildProcess> process_;
    std::shared_ptr<TranslationEnd> end_;
    std::mutex stdin_mutex_;
    sys::PipeEnd stdin_;
    std::shared_ptr<TranslationOutput> reader_;
    std::optional<int> errors_watch_;  // what keeps its standard error's file to its bound
};

// A program that ends by itself is reaped at its end, its group ended with it.
//
// Starts the program from its command words (program, then arguments; never
// through a shell, so an argument with blanks stays one argument) with piped
// standard input and output, its output read on the terminals' loop
// (`TermLoop`, no thread of its own). Each
// output line that is not blank is parsed as one KeyCmd and sent on `keys`; a
// line that does not parse, or is longer than `limits::translation_line_bytes`,
// is reported on `diagnostics` as "TRANSLATION_BIN_BAD_LINE: {error}: {line}"
// and sent as a `KeyCmd::lost` in its place, so the message it belonged to
// is never taken for typed whole. The reader ends at
// the end of the output, on a read error or when the receiver is gone; its
// end disconnects `keys`. `output_ended`, when given, is called on the
// loop's thread (so it must not wait) when the program's output ends by
// itself (it closed it or exited), not when the child is shut down. With
// `errors_to`, the program's standard error goes to that file, made anew and
// kept to `limits::translation_errors_bytes` (its head cut, its tail kept)
// while the program runs; without, it is shared with ours.
std::expected<std::unique_ptr<TranslationChild>, TermError> translation_child_spawn(
    const std::vector<std::string>& command, Sender<KeyCmd> keys, LineSink diagnostics,
    std::function<void()> output_ended = {}, const std::optional<std::filesystem::path>& errors_to = {});

// Writes the record as one JSON line under the stdin lock. When the child's
// input is already closed, writes nothing and succeeds.
std::expected<void, std::error_code> translation_write_envelope(TranslationChild& child,
                                                                const ToBinary& record);

// Closes the child's input, gives it 500 ms to exit, then kills its whole
// process group (what it started there ends with it, also when it ended by
// itself) and reaps it; reads what is left of its output (a bounded
// amount) and disconnects `keys`. Never call it on the loop's thread: it
// waits. Afterwards the handle
// holds no process. Calling it again does nothing.
void translation_child_shutdown(TranslationChild& child);


}  // namespace vyn::term
