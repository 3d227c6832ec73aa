// Runs every fuzz target linked in over its checked-in corpus
// (<corpus>/<target>/*), over inputs made here that no corpus file should
// carry (megabytes without a line feed, a hundred thousand brackets), and over
// fixed-seed mutations of the corpus: byte flips, inserted dictionary words,
// cut and doubled ranges, splices of two entries. A failed check or a
// sanitizer report ends that target's run; the input that did it is written
// first to <target>-crash.bin in the working directory, so it can join the
// corpus. Every target runs; the failed ones are listed at the end.
//
// Usage: vyn-net-fuzz-replay <corpus dir> [mutations per target] [target name]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using Input = std::string;

// Key names and words of the peer wire, of address records and of mDNS
// (a compression pointer, a 52-byte label's length), and the bytes the rules
// turn on.
const std::vector<std::string> dictionary = {
    "\n",
    "\r\n",
    "{",
    "}",
    "[",
    "]",
    "\"",
    ":",
    ",",
    "\\",
    "\\n",
    "\\u0000",
    "\\ud800",
    "\\udc00",
    "\\ud83d\\ude00",
    "-0",
    "0",
    "1e2",
    "1.0",
    "-1",
    "18446744073709551615",
    "18446744073709551616",
    "null",
    "true",
    "false",
    "\xEF\xBB\xBF",
    "\xC0\x80",
    "\xC3\x28",
    "\xFF",
    std::string(1, '\0'),
    " ",
    "\t",
    "\"target\"",
    "\"from\"",
    "\"body\"",
    "\"op_id\"",
    "\"sender_proven\"",
    "\"sender_origin\"",
    "\"outcome\"",
    "\"kind\"",
    "\"delivered\"",
    "\"Delivered\"",
    "\"spooled\"",
    "\"duplicate\"",
    "\"refused\"",
    "\"no_perch\"",
    "\"web_reply\"",
    "\"web_chunk\"",
    "\"web_done\"",
    "\"web_err\"",
    "\"serve_for\"",
    "\"headers\"",
    "\"status\"",
    "\"data_b64\"",
    "[\"connection\",\"close\"]",
    "\"user\"",
    "\"agent\"",
    "\"id\"",
    "\"addrs\"",
    "{\"Ip\":\"127.0.0.1:1\"}",
    "{\"Relay\":\"https://r/\"}",
    "[::1]:",
    "ip=",
    "relay=",
    "\xC0\x0C",
    "\x34",
    // Length prefixes of the binary frames at and around their bounds.
    std::string("\x00\x00\x00\x00", 4),
    std::string("\x00\x01\x00\x00", 4),
    std::string("\x00\x01\x00\x01", 4),
    "\xff\xff\xff\xff",
};

std::vector<Input> read_corpus(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<Input> out;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Four bytes of cut seed, then the stream (the layout of cut_stream).
Input with_cuts(std::uint32_t seed, std::string_view stream) {
    Input out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((seed >> (8 * i)) & 0xFF);
    out += stream;
    return out;
}

std::vector<Input> made_here() {
    return {
        with_cuts(0, std::string(20 * 1024 * 1024, 'x')),                        // 20 MB, no line feed
        with_cuts(0x40, std::string(100'000, '[') + "\n{\"outcome\":\"a\"}\n"),  // deep, then a good line
        with_cuts(0x07, std::string(300, '\n')),
        with_cuts(0x01, "{\"outcome\":\"" + std::string(5000, 'y') + "\"}\n{\"outcome\":\"b\"}\n"),
    };
}

Input mutate(const Input& base, const std::vector<Input>& corpus, std::mt19937& rng) {
    Input s = base;
    auto pick = [&](std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    const int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; ++i) {
        switch (pick(6)) {
            case 0:  // flip a byte
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 + pick(255));
                break;
            case 1:  // insert a dictionary word
                s.insert(pick(s.size() + 1), dictionary[pick(dictionary.size())]);
                break;
            case 2:  // cut a range
                if (!s.empty()) {
                    const auto at = pick(s.size());
                    s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
                }
                break;
            case 3:  // double a range
                if (!s.empty()) {
                    const auto at = pick(s.size());
                    s.insert(at, s.substr(at, 1 + pick(32)));
                }
                break;
            case 4:  // splice another entry in
                if (!corpus.empty()) {
                    const Input& other = corpus[pick(corpus.size())];
                    s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
                }
                break;
            case 5:  // new cut points
                if (s.size() >= 4)
                    for (int b = 0; b < 4; ++b)
                        s[b] = static_cast<char>(pick(256));
                break;
        }
    }
    return s;
}

// The input running now, written out only when the run dies on it.
const Input* current_input = nullptr;
char crash_path[256] = {};

void write_current_input() {
    if (!current_input || crash_path[0] == 0) return;
    const int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < current_input->size()) {
        const auto n = ::write(fd, current_input->data() + done, current_input->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void on_abort(int) {
    write_current_input();
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}

void run_one(const vyn::fuzz::Target& target, const Input& input) {
    current_input = &input;
    target.run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    current_input = nullptr;
}

// One target's whole run: corpus, inputs made here, then mutations. Ends the
// process (the child's) with 0 when every check held.
[[noreturn]] void run_target(const vyn::fuzz::Target& target, const std::vector<Input>& corpus, long mutations) {
    const auto started = std::chrono::steady_clock::now();
    std::snprintf(crash_path, sizeof crash_path, "%.*s-crash.bin", static_cast<int>(target.name.size()),
                  target.name.data());
    for (const Input& input : corpus)
        run_one(target, input);
    for (const Input& input : made_here())
        run_one(target, input);
    std::mt19937 rng(20240611u);
    for (long i = 0; i < mutations; ++i)
        run_one(target, mutate(corpus[i % static_cast<long>(corpus.size())], corpus, rng));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("%.*s: %zu corpus inputs, %ld mutations, %lld ms\n", static_cast<int>(target.name.size()),
                target.name.data(), corpus.size(), mutations, static_cast<long long>(ms));
    std::fflush(stdout);
    std::_Exit(0);
}

std::string ending_text(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus dir> [mutations per target] [target]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path corpus_root = argv[1];
    const long mutations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20'000;
    const std::string_view only = argc > 3 ? argv[3] : "";
    std::signal(SIGABRT, on_abort);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(write_current_input);
#endif
    // Each target runs in a child of its own: a failed check or a sanitizer
    // report ends that target only, and the run goes on to the rest, so one
    // failure does not hide another. VYN_FUZZ_JOBS children run at once (the
    // test is given as many processors), so the longest test of the suite is
    // not one core's whole walk through every target.
    const char* jobs_text = std::getenv("VYN_FUZZ_JOBS");
    const long jobs = std::max(1L, jobs_text ? std::strtol(jobs_text, nullptr, 10) : 1L);
    int ran = 0;
    std::vector<std::string> failures;
    std::map<pid_t, std::string> running;
    auto reap_one = [&] {
        int status = 0;
        pid_t done;
        while ((done = ::waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
        }
        if (done < 0) return;
        auto it = running.find(done);
        if (it == running.end()) return;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            failures.push_back(it->second + ": " + ending_text(status) + ", input in " + it->second + "-crash.bin");
        running.erase(it);
    };
    for (const auto& target : vyn::fuzz::targets()) {
        if (!only.empty() && target.name != only) continue;
        const std::string name(target.name);
        const std::vector<Input> corpus = read_corpus(corpus_root / name);
        ++ran;
        if (corpus.empty()) {
            std::fprintf(stderr, "%s: no corpus in %s\n", name.c_str(), (corpus_root / name).c_str());
            failures.push_back(name + ": no corpus");
            continue;
        }
        while (static_cast<long>(running.size()) >= jobs) reap_one();
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) run_target(target, corpus, mutations);
        running.emplace(child, name);
    }
    while (!running.empty()) reap_one();
    if (ran == 0) {
        std::fprintf(stderr, "no fuzz target ran\n");
        return 1;
    }
    for (const auto& f : failures)
        std::fprintf(stderr, "FAILED %s\n", f.c_str());
    std::printf("fuzz targets held: %zu of %d\n", ran - failures.size(), ran);
    return failures.empty() ? 0 : 1;
}
