#include "vyn/term/translation.hpp"

#include "vyn/proto/limits.hpp"

#include <array>
#include <chrono>
#include <csignal>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vyn::term {

namespace {

bool blank_line(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

void handle_line(std::string_view line, std::vector<KeyCmd>& parsed, const LineSink& diagnostics) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank_line(line)) return;
    auto cmd = key_cmd_parse(line);
    if (!cmd) {
        if (diagnostics) diagnostics(fmt::format("TRANSLATION_BIN_BAD_LINE: {}: {}", cmd.error(), line));
        parsed.push_back(KeyCmd::lost(fmt::format("the translation program printed a line that is no key command ({})",
                                                  cmd.error())));
        return;
    }
    parsed.push_back(std::move(*cmd));
}

// The reader thread's body: lines from the program's output until it ends.
void read_key_commands(sys::PipeEnd out, const sys::WakeEvent& stop, Sender<KeyCmd> keys,
                       LineSink diagnostics, std::function<void()> output_ended) {
    sys::thread_set_name("translation-out");
    std::string partial;
    bool overlong = false;  // inside a line that is being skipped
    bool receiver_gone = false;
    bool ended_by_program = false;
    std::array<char, 8192> buffer;
    while (!receiver_gone) {
        auto ready = sys::wait_readable(out.fd(), stop);
        if (!ready || !*ready) break;
        auto n = out.read(buffer);
        if (!n || *n == 0) {
            ended_by_program = true;
            break;
        }
        std::string_view chunk(buffer.data(), *n);
        // The commands of one read go over together: a program answers a
        // message in one write, and the worker then wakes once for all of it.
        std::vector<KeyCmd> parsed;
        while (!chunk.empty()) {
            auto newline = chunk.find('\n');
            auto piece = chunk.substr(0, newline);
            if (!overlong) partial.append(piece);
            if (!overlong && partial.size() > proto::limits::translation_line_bytes) {
                if (diagnostics) {
                    diagnostics(fmt::format("TRANSLATION_BIN_BAD_LINE: line longer than {} bytes: {}…",
                                            proto::limits::translation_line_bytes, partial.substr(0, 80)));
                }
                parsed.push_back(KeyCmd::lost(fmt::format(
                    "the translation program printed a line longer than {} bytes", proto::limits::translation_line_bytes)));
                partial.clear();
                overlong = true;
            }
            if (newline == std::string_view::npos) break;
            if (!overlong) handle_line(partial, parsed, diagnostics);
            partial.clear();
            overlong = false;
            chunk.remove_prefix(newline + 1);
        }
        if (!keys.send_all(std::move(parsed))) receiver_gone = true;
    }
    if (!receiver_gone && !overlong && !partial.empty()) {
        std::vector<KeyCmd> last;
        handle_line(partial, last, diagnostics);
        (void)keys.send_all(std::move(last));
    }
    if (ended_by_program && output_ended) output_ended();
    // `keys` goes out of scope here: the inject worker sees the disconnect.
}

}  // namespace

std::string to_binary_json(const ToBinary& record) {
    nlohmann::ordered_json j;
    switch (record.kind) {
        case ToBinary::Kind::Init:
            j["type"] = "init";
            j["endpoint_id"] = record.endpoint_id;
            j["node"] = record.node;
            break;
        case ToBinary::Kind::Event:
            j["type"] = "event";
            j["envelope"] = record.envelope;
            break;
        case ToBinary::Kind::Input:
            j["type"] = "input";
            break;
    }
    // Text from outside may hold invalid UTF-8; replace it rather than fail.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TranslationChild::~TranslationChild() {
    translation_child_shutdown(*this);
}

std::optional<std::uint32_t> TranslationChild::pid() const {
    if (!process_) return std::nullopt;
    return process_->pid();
}

bool TranslationChild::has_process() const {
    return process_ != nullptr;
}

std::expected<std::unique_ptr<TranslationChild>, TermError> translation_child_spawn(
    const std::vector<std::string>& command, Sender<KeyCmd> keys, LineSink diagnostics,
    std::function<void()> output_ended) {
    if (command.empty() || command.front().empty()) {
        return std::unexpected(TermError{"empty translation command"});
    }
    if (auto bad = check_spawn_words(command, {})) return std::unexpected(*bad);
    std::error_code ec;
    auto program =
        resolve_program(command.front(), sys::environment_entries(), std::filesystem::current_path(ec));
    if (!program) return std::unexpected(program.error());
    auto stop = sys::WakeEvent::create();
    if (!stop) return std::unexpected(TermError{stop.error().message()});
    auto spawned = sys::spawn_piped(*program, command);
    if (!spawned) {
        return std::unexpected(
            TermError{fmt::format("{}: {}", program->string(), spawned.error().message())});
    }
    std::unique_ptr<TranslationChild> child(new TranslationChild());
    child->process_ = std::make_shared<ChildProcess>(spawned->pid);
    child->stdin_ = std::move(spawned->stdin_pipe);
    child->stop_reader_ = std::make_unique<sys::WakeEvent>(std::move(*stop));
    child->reader_ = std::thread(read_key_commands, std::move(spawned->stdout_pipe),
                                 std::cref(*child->stop_reader_), std::move(keys), std::move(diagnostics),
                                 std::move(output_ended));
    return child;
}

std::expected<void, std::error_code> translation_write_envelope(TranslationChild& child,
                                                                const ToBinary& record) {
    std::string line = to_binary_json(record);
    line.push_back('\n');
    std::lock_guard lock(child.stdin_mutex_);
    if (!child.stdin_.is_open()) return {};
    // One write call per line on an unbuffered pipe: nothing to flush.
    return child.stdin_.write_all(line);
}

void translation_child_shutdown(TranslationChild& child) {
    {
        std::lock_guard lock(child.stdin_mutex_);
        child.stdin_.close();
    }
    if (child.process_) {
        using namespace std::chrono_literals;
        auto deadline = std::chrono::steady_clock::now() + 500ms;
        bool ended = false;
        for (;;) {
            auto status = child.process_->try_wait();
            if (!status || status->has_value()) {
                ended = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        if (!ended) {
            (void)child.process_->kill();
            (void)child.process_->wait();
        }
        child.process_.reset();
    }
    // The output normally ends with the program; a program that handed its
    // output to something still running must not keep us waiting.
    if (child.reader_.joinable()) {
        child.stop_reader_->signal();
        child.reader_.join();
    }
}

}  // namespace vyn::term
