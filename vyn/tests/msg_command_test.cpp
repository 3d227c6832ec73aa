// `vyn msg show` through the built binary: the parse errors of the group, the
// text and JSON forms of a spooled message and a miss.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "run_binary.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"

namespace {

using namespace vyn;
using test::run_vyn;
using test_support::ScopedEnv;
using test_support::TempDir;

// Takes one temporary home from failure to success: arguments the parser rejects exit with 2, a
// malformed or unknown ID exits with 1, and a spooled message exits with 0. The unknown-ID case
// runs before anything is stored.
TEST(MsgShowCommand, ParseErrorsRefusalsAndBothForms) {
    TempDir tmp;
    // The binary's home has to be the directory the store calls below write to, or the lookup
    // would miss the message.
    ScopedEnv home("VYN_HOME", tmp.path.c_str());

    auto missing = run_vyn({"msg", "show"});
    EXPECT_EQ(missing.exit_code, 2);
    // The parser's standard reports, as for every other command.
    EXPECT_NE(missing.err.find("required arguments were not provided:\n  <ID>"), std::string::npos)
        << missing.err;
    auto other = run_vyn({"msg", "list"});
    EXPECT_EQ(other.exit_code, 2);
    EXPECT_NE(other.err.find("unrecognized subcommand 'list'"), std::string::npos) << other.err;

    // Case decides here: the same eight letters in upper case pass the form check below and fail
    // only at the lookup.
    auto invalid = run_vyn({"msg", "show", "abcdefgh"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_EQ(invalid.err, "MSG_ID_INVALID: abcdefgh is not a short-ID (base32, no 0/1/8)\n");

    auto miss = run_vyn({"msg", "show", "ABCDEFGH"});
    EXPECT_EQ(miss.exit_code, 1);
    EXPECT_TRUE(
        miss.err.starts_with("MSG_NOT_FOUND: ABCDEFGH (this node holds no message with that id)\n"
                             "MSG_MISS_INDEX: "))
        << miss.err;

    // The 42 given here comes back as "at 42ms" in the text form, with bob as owner and alice as
    // sender.
    auto id = *store::msgid_assign(tmp.path, "bob", "alice", "hello", 42, std::nullopt);
    auto body = fmt::format(R"(<EVENT type="msg" from="alice" msg-id="{}">hello</EVENT>)", id);
    // The envelope carries the assigned ID in `msg-id`, and the entry goes into the directory of
    // bob, the recipient.
    ASSERT_TRUE(store::spool_enqueue(*store::endpoint_dir_in(store::join_endpoint_root(tmp.path), "bob"),
                                     "alice", body));
    auto text = run_vyn({"msg", "show", id});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, fmt::format("{} from alice to bob at 42ms [spool]\n---\nhello\n", id));
    auto json = run_vyn({"--json", "msg", "show", id});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // In the format string `{{` yields one brace, so this pins the two-space indent and the order
    // of the first two keys.
    EXPECT_TRUE(json.out.starts_with(fmt::format("{{\n  \"short_id\": \"{}\",\n  \"owner\": \"bob\"", id)))
        << json.out;
}

// A message typed in part and parked shows what was sent: the shell line with
// its `>>` and its two lines, not the envelope's markup of them.
TEST(MsgShowCommand, AParkedMessageShowsItsBodyAsSent) {
    TempDir tmp;
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    const std::string sent = "echo R >> /tmp/out && echo \"<done>\"\necho two";
    auto id = *store::msgid_assign(tmp.path, "bob", "alice", sent, 42, std::nullopt);
    const auto body = proto::render_msg_event("alice", {{"msg-id", id}}, sent);
    // Guards the premise: if rendering left `>>` unescaped, the checks below would pass without
    // any markup being undone.
    ASSERT_NE(body.find("&gt;&gt;"), std::string::npos) << body;
    ASSERT_TRUE(
        store::spool_insert_parked(*store::endpoint_dir_in(store::join_endpoint_root(tmp.path), "bob"),
                                   "alice", body, "the session's terminal closed"));
    auto text = run_vyn({"msg", "show", id});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out,
              fmt::format("{} from alice to bob at 42ms [spool]\nparked: not typed whole (the session's "
                          "terminal closed); never typed again\n---\n{}\n",
                          id, sent));
    auto json = run_vyn({"--json", "msg", "show", id});
    // In this raw string `\"` and `\n` are JSON's own escapes, while `>>`, `&&` and `<done>` must
    // appear literally.
    EXPECT_NE(json.out.find(R"("body": "echo R >> /tmp/out && echo \"<done>\"\necho two")"),
              std::string::npos)
        << json.out;
}

}  // namespace
