// One emission is one line: trailing line endings are not doubled, interior
// breaks become visible escapes, and concurrent emitters never interleave.
#include "vyn/proto/emit.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using vyn::proto::escape_line;
using vyn::proto::has_interior_line_break;
using vyn::proto::with_trailing_newline;

TEST(EscapeLine, Table) {
    struct Case {
        std::string in, out;
    };
    // One final "\n" or "\r\n" is taken as the line ending and replaced by a single "\n"; the
    // breaks before it are escaped. So "ready\n\n" loses its last "\n" and shows the other as a
    // visible escape.
    const Case cases[] = {
        {"ready", "ready\n"},
        {"ready\n", "ready\n"},
        {"ready\r\n", "ready\n"},
        {"a\nb", "a\\nb\n"},
        {"a\r\nb", "a\\r\\nb\n"},
        {"ready\r", "ready\\r\n"},  // a lone final CR is kept, escaped
        {"ready\n\n", "ready\\n\n"},
        {"ready\n\r", "ready\\n\\r\n"},
        {"", "\n"},
        {"\n", "\n"},
        {"tab\tand \\n stay", "tab\tand \\n stay\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_line(c.in), c.out) << c.in;
}

TEST(EscapeLine, InteriorBreaks) {
    EXPECT_FALSE(has_interior_line_break("x\n"));
    EXPECT_FALSE(has_interior_line_break("x\r\n"));
    EXPECT_FALSE(has_interior_line_break(""));
    EXPECT_TRUE(has_interior_line_break("x\ry"));
    // A lone final "\r" is not a line ending, so it counts as interior, as does the first of two
    // final newlines below.
    EXPECT_TRUE(has_interior_line_break("x\r"));
    EXPECT_TRUE(has_interior_line_break("x\n\n"));
}

TEST(EmitBlock, TrailingNewline) {
    EXPECT_EQ(with_trailing_newline("a\n"), "a\n");
    EXPECT_EQ(with_trailing_newline("a\nb"), "a\nb\n");
    EXPECT_EQ(with_trailing_newline(""), "\n");
    EXPECT_EQ(with_trailing_newline("a\r"), "a\r\n");
}

TEST(Emit, SinksGetOneWritePerEmission) {
    struct CountingSink : vyn::proto::Sink {
        std::vector<std::string> writes;
        vyn::proto::WriteResult write_all(std::string_view b) override {
            writes.emplace_back(b);
            return {};
        }
    } sink;
    (void)vyn::proto::emit_line(sink, "a\nb");
    (void)vyn::proto::emit_block(sink, "c\nd");
    // Comparing the whole vector checks the number of write_all calls as well as the bytes: one
    // call for each emission, with the newline already in it.
    EXPECT_EQ(sink.writes, (std::vector<std::string>{"a\\nb\n", "c\nd\n"}));

    std::ostringstream os;
    EXPECT_TRUE(vyn::proto::emit_line(os, "x\r\n").has_value());
    EXPECT_EQ(os.str(), "x\n");
}

TEST(Emit, BrokenPipeIsAnErrorValueNotADeath) {
    // By default SIGPIPE would end the process before the write could return EPIPE. The setting is
    // process-wide and stays after this test.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    vyn::proto::FdSink sink(fds[1]);
    auto r = vyn::proto::emit_line(sink, "gone");
    close(fds[1]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value(), EPIPE);
}

// Standard error is redirected into a pipe while several threads emit; every
// line read back must be whole.
TEST(Emit, ConcurrentStderrLinesStayWhole) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
    // End of file reaches the reader only when no write end is open, so from here standard error
    // must be the only one.
    close(fds[1]);

    std::string got;
    // The reader has to run alongside the emitters: 6 * 300 lines of 5001 bytes are about 9 MB,
    // far more than a pipe holds, and the writers would block.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
    });

    constexpr int threads = 6, per_thread = 300;
    // Long lines, past PIPE_BUF, so only the lock keeps them whole.
    std::vector<std::thread> emitters;
    for (int t = 0; t < threads; ++t) {
        emitters.emplace_back([t] {
            const std::string line(5000, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i)
                (void)vyn::proto::emit_line(line + "\n");
        });
    }
    for (auto& e : emitters)
        e.join();
    // Putting standard error back closes the pipe's last write end. It must follow the emitters'
    // joins and come before reader.join(), which would otherwise wait forever.
    dup2(saved, STDERR_FILENO);
    close(saved);
    reader.join();
    close(fds[0]);

    std::map<char, int> counts;
    std::istringstream lines(got);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.size(), 5000u);
        // Each thread writes a single letter, so a second letter in a line means two emissions
        // were mixed. The size check above also keeps line[0] off an empty line.
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
        ++counts[line[0]];
    }
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(threads));
    for (auto [c, n] : counts)
        EXPECT_EQ(n, per_thread) << c;
}

}  // namespace
