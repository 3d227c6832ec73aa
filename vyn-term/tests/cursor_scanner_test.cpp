#include <gtest/gtest.h>

#include "vyn/term/pty_reader.hpp"

namespace vyn::term {
namespace {

// Runs the scanner over `pieces` the way the reader does (deliver after each
// read, flush the held bytes at the end) and records what the session sees:
// the delivered output with "<Q>" where a request was answered.
std::string run(const std::vector<std::string>& pieces) {
    CursorRequestScanner scanner;
    std::string seen;
    std::string pending;
    auto on_request = [&](std::string& before) {
        seen += before;
        before.clear();
        seen += "<Q>";
    };
    for (const auto& piece : pieces) {
        scanner.scan(piece, pending, on_request);
        seen += pending;
        pending.clear();
    }
    seen += scanner.take_held();
    return seen;
}

TEST(CursorRequestScanner, FindsRequestsWhereverTheReadsSplitThem) {
    struct Case {
        std::string output;
        std::string seen;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\x1b[6nb", "a<Q>b"},
        {"\x1b[6n\x1b[6n", "<Q><Q>"},
        {"\x1b\x1b[6n", "\x1b<Q>"},
        {"\x1b[\x1b[6n", "\x1b[<Q>"},
        {"\x1b[6\x1b[6nx", "\x1b[6<Q>x"},
        {"\x1b[5n\x1b[6m", "\x1b[5n\x1b[6m"},
        {"end with \x1b[", "end with \x1b["},  // held bytes are flushed at the end
        {"\x1b[66n", "\x1b[66n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run({c.output}), c.seen) << "whole";
        for (std::size_t cut = 0; cut <= c.output.size(); ++cut) {
            EXPECT_EQ(run({c.output.substr(0, cut), c.output.substr(cut)}), c.seen) << "cut at " << cut;
            for (std::size_t cut2 = cut; cut2 <= c.output.size(); ++cut2) {
                EXPECT_EQ(
                    run({c.output.substr(0, cut), c.output.substr(cut, cut2 - cut), c.output.substr(cut2)}),
                    c.seen)
                    << "cuts at " << cut << "," << cut2;
            }
        }
    }
}

TEST(CursorRequestScanner, RemovesRequestsWhereverTwoReadsSplitThem) {
    const std::string output = "ab\x1b[6ncd\x1b[\x1b[6n\x1b[6x\x1b\x1b[6nend\x1b[6n";
    // Every way of cutting the output in two gives the same result as one read.
    for (std::size_t cut = 0; cut <= output.size(); ++cut) {
        CursorRequestScanner scanner;
        std::string pending;
        std::string delivered;
        int answers = 0;
        auto answer = [&](std::string& before) {
            delivered += before;
            before.clear();
            ++answers;
        };
        scanner.scan(std::string_view(output).substr(0, cut), pending, answer);
        scanner.scan(std::string_view(output).substr(cut), pending, answer);
        EXPECT_EQ(answers, 4) << cut;
        EXPECT_EQ(delivered + pending,
                  "abcd\x1b[\x1b[6x\x1b"
                  "end")
            << cut;
        EXPECT_TRUE(scanner.held().empty());
    }
}

TEST(CursorRequestScanner, HandsTheOutputBeforeARequestToTheAnswer) {
    CursorRequestScanner scanner;
    std::string pending;
    std::vector<std::string> before_each;
    scanner.scan("one\x1b[6ntwo\x1b[", pending, [&](std::string& before) {
        before_each.push_back(before);
        before.clear();
    });
    scanner.scan("6nthree", pending, [&](std::string& before) {
        before_each.push_back(before);
        before.clear();
    });
    EXPECT_EQ(before_each, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(pending, "three");
}

}  // namespace
}  // namespace vyn::term
