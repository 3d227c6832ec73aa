// A program of a test on a real terminal: one tmux server of the test's own
// (its own socket name), holding one pane that runs a command, stopped with
// the server when the test ends. Keys are typed with send-keys, the screen is
// read with capture-pane, and tmux's own buffers paste into the pane as a
// person's terminal pastes.
#pragma once

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vyn/sys/spawn.hpp"

namespace vyn::test {

inline std::optional<std::string> tmux_program() {
    for (const char* candidate : {"/usr/bin/tmux", "/usr/local/bin/tmux"})
        if (::access(candidate, X_OK) == 0) return std::string(candidate);
    return std::nullopt;
}

class TmuxPane {
  public:
    // The pane's command runs in the server's environment, which is the test's own.
    TmuxPane(std::string program, const std::filesystem::path& cwd, const std::string& command)
        : program_(std::move(program)), socket_(fmt::format("vyn-test-{}-{}", ::getpid(), next_id())) {
        auto started = tmux({"-f", "/dev/null", "new-session", "-d", "-s", "pk", "-x", "100", "-y", "30",
                             "-c", cwd.string(), "-e", "TERM=xterm-256color", "-e", "LANG=C.UTF-8", command});
        ok_ = started && started->exit_code == 0;
        if (!ok_ && started) error_ = started->err;
    }
    ~TmuxPane() { (void)tmux({"kill-server"}); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    std::string screen() {
        auto shot = tmux({"capture-pane", "-p", "-t", "pk"});
        return shot ? shot->out : std::string();
    }
    std::string display(const std::string& format) {
        auto shown = tmux({"display", "-p", "-t", "pk", format});
        return shown ? shown->out : std::string();
    }
    // The screen once `want` holds of it (20 s at most, a loaded machine's
    // worth); each key waits for its effect before the next is sent, so no
    // Esc merges with the bytes after it.
    template <class Want>
    std::string wait_screen(Want&& want) {
        using namespace std::chrono_literals;
        std::string shot;
        const auto until = std::chrono::steady_clock::now() + 20s;
        do {
            shot = screen();
            if (want(shot)) return shot;
            std::this_thread::sleep_for(30ms);
        } while (std::chrono::steady_clock::now() < until);
        return shot;
    }
    std::string wait_for(std::string_view text) {
        return wait_screen([&](const std::string& s) { return s.find(text) != std::string::npos; });
    }
    void keys(std::initializer_list<std::string> names) {
        std::vector<std::string> args{"send-keys", "-t", "pk"};
        args.insert(args.end(), names.begin(), names.end());
        (void)tmux(args);
    }
    void literal(const std::string& text) { (void)tmux({"send-keys", "-t", "pk", "-l", text}); }
    // Each byte as the key that sends it: for reports a terminal makes itself (a mouse click, say).
    void bytes(std::string_view raw) {
        std::vector<std::string> args{"send-keys", "-t", "pk", "-H"};
        for (unsigned char b : raw)
            args.push_back(fmt::format("{:02x}", b));
        (void)tmux(args);
    }
    // `text` pasted as tmux pastes its buffer: line breaks as CR, and in the
    // paste brackets when the program on the pane asked for them.
    void paste(const std::string& text) {
        (void)tmux({"set-buffer", "-b", "vyn-test", "--", text});
        (void)tmux({"paste-buffer", "-p", "-b", "vyn-test", "-t", "pk"});
    }
    void resize(int columns, int rows) {
        (void)tmux({"resize-window", "-t", "pk", "-x", std::to_string(columns), "-y", std::to_string(rows)});
    }

  private:
    static int next_id() {
        static int n = 0;
        return ++n;
    }
    std::expected<sys::CapturedRun, std::error_code> tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"-L", socket_});
        return sys::run_captured(program_, args);
    }
    std::string program_, socket_, error_;
    bool ok_ = false;
};

}  // namespace vyn::test
