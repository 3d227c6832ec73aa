// The inbound verdict: its exact warning texts, its JSON form, and a record
// that is believed only while its binder still runs the recorded executable.
#include "vyn/store/inbound/inbound_verdict.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store_test_support.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/children.hpp"

namespace vyn::store::inbound_verdict_test {
namespace {

namespace fs = std::filesystem;
using test_support::gone_pid;
using test_support::own_pid;
using testing::mode_of;
using testing::slurp;
using testing::TempDir;

// The result is dereferenced without a check, so a system that cannot name this process's image
// stops the tests here.
std::string own_image() {
    return sys::process_image_path(own_pid())->string();
}

// Flips each ASCII letter and leaves other bytes alone: "/usr/Bin" becomes "/USR/bIN". The result
// has the same length as the input, so a record built from it differs from the real path in case
// only.
std::string swap_ascii_case(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Each text is compared whole, down to its final newline. ok and unknown both give no text, so a
// caller cannot tell them apart by the warning alone.
TEST(InboundVerdict, WarningTextsAreExact) {
    EXPECT_EQ(inbound_verdict_warning(InboundVerdict::ok()), std::nullopt);
    EXPECT_EQ(inbound_verdict_warning(InboundVerdict::unknown()), std::nullopt);
    struct Case {
        InboundVerdict verdict;
        std::string text;
    } cases[] = {
        {InboundVerdict::missing("vyn install --firewall"),
         "warning: no firewall rule admits inbound UDP to the vyn daemon \u2014 joins/pairing toward this "
         "node may "
         "be silently blocked (the NO_SEED_HOLDER shape). Fix:\n"
         "  vyn install --firewall\n"},
        {InboundVerdict::path_mismatch("/old/vyn", "/new/vyn", "fix it"),
         "warning: the vyn firewall rule admits a DIFFERENT binary than the running daemon, so inbound UDP "
         "is "
         "blocked despite the rule existing.\n"
         "  rule admits: /old/vyn\n"
         "  daemon runs:  /new/vyn\n"
         "Fix:\n"
         "  fix it\n"},
        {InboundVerdict::blocked("ufw", "sudo ufw allow 4242/udp"),
         "warning: ufw is active and does not admit inbound UDP to the port this daemon bound \u2014 "
         "joins/pairing "
         "toward this node may be silently blocked. Fix:\n"
         "  sudo ufw allow 4242/udp\n"},
        {InboundVerdict::unverified("nftables", "sudo nft list ruleset"),
         "note: nftables is active and vyn could not read its ruleset (it needs root), so inbound UDP to "
         "this "
         "daemon is unverified \u2014 not known blocked, not known open. Check:\n"
         "  sudo nft list ruleset\n"},
        // Field texts go in as they are.
        {InboundVerdict::missing("a\"b\\c"),
         "warning: no firewall rule admits inbound UDP to the vyn daemon \u2014 joins/pairing toward this "
         "node may "
         "be silently blocked (the NO_SEED_HOLDER shape). Fix:\n"
         "  a\"b\\c\n"},
    };
    for (const auto& c : cases) {
        // Both missing cases trace as the same word, so the printed texts have to tell those two
        // apart.
        SCOPED_TRACE(inbound_verdict_word(c.verdict.kind));
        EXPECT_EQ(inbound_verdict_warning(c.verdict), c.text);
    }
}

// These are string comparisons, so key order and the lack of spaces are part of what is checked,
// not just the parsed content.
TEST(InboundVerdict, JsonFormPutsTheWordFirst) {
    EXPECT_EQ(inbound_verdict_json(InboundVerdict::ok()), R"({"verdict":"ok"})");
    EXPECT_EQ(inbound_verdict_json(InboundVerdict::unknown()), R"({"verdict":"unknown"})");
    EXPECT_EQ(inbound_verdict_json(InboundVerdict::blocked("ufw", "f")),
              R"({"verdict":"blocked","firewall":"ufw","fix":"f"})");
    // All three arguments are strings, so the compiler would accept them in any order. The
    // distinct letters show that the rule's path comes first and the running path second.
    EXPECT_EQ(inbound_verdict_json(InboundVerdict::path_mismatch("r", "p", "f")),
              R"({"verdict":"path_mismatch","rule_path":"r","running_path":"p","fix":"f"})");
    // unverified carries its command under "check", where the other verdicts with a command use
    // "fix".
    EXPECT_EQ(inbound_verdict_json(InboundVerdict::unverified("nft", "c")),
              R"({"verdict":"unverified","firewall":"nft","check":"c"})");
    EXPECT_EQ(inbound_verdict_json(InboundVerdict::missing("f")), R"({"verdict":"missing","fix":"f"})");

    // Unlike the compact verdict form, a record is indented by two spaces and has no final
    // newline. The verdict's own keys sit beside the binder's at the top level, not in a nested
    // object.
    InboundRecord record{own_pid(), "/usr/bin/vyn", InboundVerdict::blocked("ufw", "f")};
    EXPECT_EQ(inbound_record_text(record),
              fmt::format("{{\n  \"binder_pid\": {},\n  \"binder_path\": \"/usr/bin/vyn\",\n  \"verdict\": "
                          "\"blocked\",\n  \"firewall\": \"ufw\",\n  \"fix\": \"f\"\n}}",
                          own_pid()));
}

TEST(InboundRecord, IsBelievedOnlyWhileItsBinderRunsTheSameProgram) {
    TempDir tmp;
    // Nothing in this test creates the identity directory. The first read therefore meets a
    // missing parent as well as a missing file, and the first write has to make both.
    const Path file = tmp / "identity" / "inbound.json";
    EXPECT_EQ(inbound_record_read_at(file), InboundVerdict::unknown()) << "no file";

    // Neither path is this process's image. The record is still believed below, so belief rests on
    // binder_pid and binder_path and not on the paths inside the verdict.
    const auto verdict = InboundVerdict::path_mismatch("/a", "/b", "fix");
    ASSERT_TRUE(inbound_record_write_at(file, InboundRecord{own_pid(), own_image(), verdict}));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(inbound_record_read_at(file), verdict);

    // Keeps the length and changes the last character, for instance "vyn" to "vyx", so a
    // comparison by length or by prefix would not notice the difference.
    std::string other_program = own_image();
    other_program.back() = other_program.back() == 'x' ? 'y' : 'x';
    // A record that is not believed reads as unknown, the same answer as for no file, so the
    // reader has no separate outcome for a stale one.
    struct Case {
        const char* name;
        InboundRecord record;
        bool believed;
    } cases[] = {
        {"only ASCII case differs", {own_pid(), swap_ascii_case(own_image()), verdict}, true},
        {"binder exited", {gone_pid(), own_image(), verdict}, false},
        {"the pid runs another program", {own_pid(), other_program, verdict}, false},
        {"a longer path", {own_pid(), own_image() + "/", verdict}, false},
        {"pid 0", {0, own_image(), verdict}, false},
        {"Ok is kept", {own_pid(), own_image(), InboundVerdict::ok()}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The write succeeds even for pid 0 and for an exited binder: judging the record is left
        // to the reader.
        ASSERT_TRUE(inbound_record_write_at(file, c.record));
        EXPECT_EQ(inbound_record_read_at(file), c.believed ? c.record.verdict : InboundVerdict::unknown());
    }

    // Malformed records read Unknown; extra keys are ignored.
    const std::string head =
        fmt::format(R"("binder_pid":{},"binder_path":{})", own_pid(), nlohmann::json(own_image()).dump());
    // head names this live process and its real image, so in the rows that use it only the
    // remaining text decides the result. It holds no braces, and each row adds its own; the row
    // that leaves out the closing one is a truncated file.
    struct Text {
        std::string text;
        InboundVerdict verdict;
    } texts[] = {
        {"{" + head + R"(,"verdict":"missing","fix":"f","extra":[1,{"x":2}]})", InboundVerdict::missing("f")},
        {"{" + head + R"(,"verdict":"ok","fix":"ignored"})", InboundVerdict::ok()},
        {"{" + head + R"(,"verdict":"missing"})", InboundVerdict::unknown()},
        {"{" + head + R"(,"verdict":"open"})", InboundVerdict::unknown()},
        {"{" + head + R"(,"verdict":"Ok"})", InboundVerdict::unknown()},
        {"{" + head + R"(,"verdict":"blocked","firewall":1,"fix":"f"})", InboundVerdict::unknown()},
        {"{" + head + "}", InboundVerdict::unknown()},
        {fmt::format(R"({{"binder_pid":{},"verdict":"ok"}})", own_pid()), InboundVerdict::unknown()},
        {fmt::format(R"({{"binder_pid":-1,"binder_path":"/x","verdict":"ok"}})"), InboundVerdict::unknown()},
        {"{" + head + R"(,"verdict":"ok")", InboundVerdict::unknown()},
        {"", InboundVerdict::unknown()},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        // Writes around inbound_record_write_at, straight into the file. The stream is a temporary
        // that closes at the end of the statement, so the text is on disk before the read.
        std::ofstream(file, std::ios::trunc) << t.text;
        EXPECT_EQ(inbound_record_read_at(file), t.verdict);
    }

    // Through the home.
    testing::EnvGuard env;
    // The last row above left the file empty, which reads unknown. An ok read through the home can
    // therefore only come from the write that follows.
    env.set("VYN_HOME", tmp.path().string());
    ASSERT_TRUE(inbound_record_write(InboundRecord{own_pid(), own_image(), InboundVerdict::ok()}));
    EXPECT_EQ(*inbound_json_path(), file);
    EXPECT_EQ(inbound_verdict_read(), InboundVerdict::ok());
}

}  // namespace
}  // namespace vyn::store::inbound_verdict_test
