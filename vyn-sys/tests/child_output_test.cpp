// The shared capture of children's output: it must not stall when a child writes
// more than a pipe holds on both streams, or reads more input than a pipe holds
// before it writes anything back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "vyn/testing/child_output.hpp"

namespace {

using vyn::test_support::capture_output;

constexpr std::size_t past_a_pipe = 1 << 20;  // 16 pipe buffers

void write_whole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ::_exit(3);
        done += static_cast<std::size_t>(n);
    }
}

struct Pipes {
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    bool open() {
        return ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0 && ::pipe2(in, O_CLOEXEC) == 0;
    }
    // In a child: only the ends it reads and writes stay open (else it would hold
    // its own input open and never see its end).
    void keep_child_ends() {
        ::close(out[0]);
        ::close(err[0]);
        ::close(in[1]);
    }
    // In the parent: only the ends it reads and writes stay open.
    void keep_parent_ends() {
        ::close(out[1]);
        ::close(err[1]);
        ::close(in[0]);
    }
};

TEST(ChildOutput, BothStreamsPastAPipeBufferAndInputFedWhileItRuns) {
    Pipes p;
    ASSERT_TRUE(p.open());
    const std::string input(past_a_pipe, 'i');
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        p.keep_child_ends();
        // Takes all of its input before answering, then interleaves both streams.
        std::string got;
        char buf[8192];
        for (ssize_t n; (n = ::read(p.in[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        if (got.size() != past_a_pipe) ::_exit(2);
        const std::string out_chunk(4096, 'o'), err_chunk(4096, 'e');
        for (std::size_t i = 0; i < past_a_pipe / 4096; ++i) {
            write_whole(p.out[1], out_chunk);
            write_whole(p.err[1], err_chunk);
        }
        ::_exit(7);
    }
    p.keep_parent_ends();
    auto got = capture_output(
        {.outputs = {p.err[0], p.out[0]}, .children = {child}, .input = p.in[1], .input_text = input});
    ASSERT_EQ(got.outputs.size(), 2u);
    EXPECT_EQ(got.outputs[0], std::string(past_a_pipe, 'e'));  // in the order asked, not the order opened
    EXPECT_EQ(got.outputs[1], std::string(past_a_pipe, 'o'));
    EXPECT_EQ(got.exit_codes, std::vector<int>{7});
}

TEST(ChildOutput, AChildThatIgnoresItsInputOrDiesBySignal) {
    Pipes p;
    ASSERT_TRUE(p.open());
    pid_t quiet = ::fork();
    ASSERT_GE(quiet, 0);
    if (quiet == 0) {
        // Never reads: the unread input must neither stall the capture nor end the
        // test with SIGPIPE once this child is gone.
        p.keep_child_ends();
        ::close(p.in[0]);
        write_whole(p.out[1], "done");
        ::_exit(0);
    }
    pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        p.keep_child_ends();
        ::close(p.in[0]);
        ::close(p.out[1]);
        ::close(p.err[1]);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    p.keep_parent_ends();
    auto got = capture_output({.outputs = {p.out[0], p.err[0]},
                               .children = {quiet, killed},
                               .input = p.in[1],
                               .input_text = std::string(past_a_pipe, 'x')});
    EXPECT_EQ(got.outputs[0], "done");
    EXPECT_EQ(got.outputs[1], "");
    EXPECT_EQ(got.exit_codes, (std::vector<int>{0, 128 + SIGKILL}));
}

}  // namespace
