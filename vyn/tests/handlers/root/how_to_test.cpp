// `vyn how-to` through the built binary, colour off: the list, a topic, the
// JSON view, and an unknown topic (case counts) in both modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/handlers/root/how_to.hpp"

namespace vyn::cli::how_to_test {
namespace {

// Runs the built program in a BinaryHome and compares its output with the same topic data the
// program uses, reached through how_to_topics, how_to_topic_find and how_to_list_text, so topic
// bodies are not copied here. Only the plain list is spelled out, and both the list test and the
// refusal test rely on it. Another test pulls the commands out of the topic bodies and runs each
// one.
const std::string plain_list =
    "Topics (vyn how-to <topic>):\n"
    "  ready   receive messages: listener guidance + the --once fallback loop\n"
    "  send    deliver messages: send vs ring, replies, SENT vs QUEUED\n"
    "  subnet  pair machines: create vs join, the 6-digit code, reaching remote agents\n"
    "  live    run as a live agent: the persistent listen relay, --once is NOT it, the Psyche seam\n";

TEST(HowTo, ListAndTopicsAsText) {
    test::BinaryHome home;
    auto list = test::run_vyn({"how-to"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(list.out, plain_list);
    EXPECT_EQ(list.err, "");

    auto live = test::run_vyn({"how-to", "live"});
    EXPECT_EQ(live.exit_code, 0);
    // The body's first line starts with "# how-to: "; the printed heading has lost the marker.
    EXPECT_TRUE(live.out.starts_with("how-to: live — run as a live agent (a Self + a Psyche companion)\n"))
        << live.out;

    for (const auto& topic : how_to_topics()) {
        SCOPED_TRACE(std::string(topic.name));
        EXPECT_TRUE(topic.body.starts_with("# how-to: " + std::string(topic.name) + " — "));
        EXPECT_TRUE(topic.body.ends_with("\n"));
        auto shown = test::run_vyn({"how-to", std::string(topic.name)});
        EXPECT_EQ(shown.exit_code, 0);
        EXPECT_EQ(shown.out, style_guidance_text(topic.body, false));
        // Every command the topic shows is spelled with the program's name.
        const std::string& out = shown.out;
        // Visits each "--" in the printed text, stepping two characters so the same pair is not
        // found again.
        for (std::size_t at = out.find("--"); at != std::string::npos; at = out.find("--", at + 2)) {
            // On the first line rfind returns npos, and adding 1 wraps it to 0, the start of the
            // text.
            const auto line_start = out.rfind('\n', at) + 1;
            EXPECT_THAT(out.substr(line_start, at - line_start), ::testing::HasSubstr("vyn "))
                << out.substr(line_start, out.find('\n', at) - line_start);
        }
    }
}

// Each command line a topic gives, its placeholders filled, is one the parser
// takes: asked for its help, it prints it (a misplaced option is exit 2).
TEST(HowTo, EveryCommandShownParses) {
    test::BinaryHome home;
    const std::regex placeholder("<[^>]*>");
    for (const auto& topic : how_to_topics()) {
        const std::string body(topic.body);
        // Only code spans that open with the program's name are taken; other quoted words are
        // passed over.
        for (auto open = body.find("`vyn "); open != std::string::npos; open = body.find("`vyn ", open + 1)) {
            const auto close = body.find('`', open + 1);
            ASSERT_NE(close, std::string::npos);
            // For example `vyn a <b> [--c <d>]` becomes "vyn a x1 [--c x1]", and without its
            // brackets "vyn a x1 --c x1", so optional parts are tried as well.
            std::string line = std::regex_replace(body.substr(open + 1, close - open - 1), placeholder, "x1");
            std::erase_if(line, [](char c) { return c == '[' || c == ']'; });
            std::vector<std::string> args;
            std::istringstream words(line);
            // Splits on white space alone, so a quoted argument would come apart into several
            // words.
            for (std::string word; words >> word;) args.push_back(word);
            args.erase(args.begin());  // "vyn"
            args.emplace_back("--help");
            const auto ran = test::run_vyn(args);
            EXPECT_EQ(ran.exit_code, 0) << topic.name << ": `" << line << "`\n" << ran.err;
        }
    }
}

TEST(HowTo, JsonViews) {
    test::BinaryHome home;
    auto list = test::run_vyn({"--json", "how-to"});
    EXPECT_EQ(list.exit_code, 0);
    const auto doc = nlohmann::ordered_json::parse(list.out);
    // Comparing the dumped text pins the order of the members too. The list view has a null topic.
    EXPECT_EQ(doc.dump(), nlohmann::ordered_json({{"topic", nullptr},
                                                  {"topics", {"ready", "send", "subnet", "live"}},
                                                  {"body", how_to_list_text()}})
                              .dump());
    EXPECT_THAT(how_to_list_text(), ::testing::StartsWith("Topics (`vyn how-to <topic>`):\n"));

    auto send = test::run_vyn({"how-to", "send", "--json"});
    EXPECT_EQ(send.exit_code, 0);
    const auto one = nlohmann::ordered_json::parse(send.out);
    EXPECT_EQ(one["topic"], "send");
    // A single topic leaves the array empty rather than out, so both views have the same three
    // members.
    EXPECT_EQ(one["topics"], nlohmann::ordered_json::array());
    EXPECT_EQ(one["body"], std::string(how_to_topic_find("send")->body));
}

TEST(HowTo, UnknownTopicIsRefusedInEitherMode) {
    test::BinaryHome home;
    // Asking for JSON does not change the refusal: it stays plain text on stderr, with nothing on
    // stdout.
    for (const auto& words : {std::vector<std::string>{"how-to", "Ready"}, {"--json", "how-to", "Ready"}}) {
        SCOPED_TRACE(::testing::PrintToString(words));
        auto refused = test::run_vyn(words);
        EXPECT_EQ(refused.exit_code, 2);
        EXPECT_EQ(refused.out, "");
        // plain_list already ends in a newline, so the message closes with an empty line.
        EXPECT_EQ(refused.err, "NO_SUCH_TOPIC:Ready — topics:\n" + plain_list + "\n");
    }
}

}  // namespace
}  // namespace vyn::cli::how_to_test
