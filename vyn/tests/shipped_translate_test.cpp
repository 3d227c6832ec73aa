// The translation program as shipped in each adapter folder of share/vyn: the
// broker's JSON lines fed on its input, the key commands it prints compared
// line for line. Lines that are not events, or not JSON, give nothing and do
// not stop it; every event ends in a commit, or the broker would wait out its
// commit deadline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "run_binary.hpp"

namespace {

std::string event_line(const std::string& envelope) {
    return nlohmann::json{{"type", "event"}, {"envelope", envelope}}.dump() + "\n";
}

std::string text(const std::string& typed) {
    return nlohmann::json{{"text", typed}}.dump() + "\n";
}

const std::string enter = "{\"key\":\"Enter\"}\n";
const std::string commit = "{\"commit\":true}\n";

struct Case {
    const char* what;
    std::string input;
    std::string bash;    // what the bash adapter's copy prints
    std::string python;  // what the python adapter's copy prints
};

// The words after the program in the adapter's own manifest, so the flags it
// passes are the ones tested.
std::vector<std::string> manifest_args(const std::filesystem::path& dir) {
    std::ifstream manifest(dir / "manifest.toml");
    const std::string start = "command = \"{adapter_dir}/translate";
    std::string line;
    while (std::getline(manifest, line)) {
        if (!line.starts_with(start)) continue;
        std::istringstream words(line.substr(start.size(), line.rfind('"') - start.size()));
        std::vector<std::string> args;
        for (std::string word; words >> word;)
            args.push_back(word);
        return args;
    }
    ADD_FAILURE() << "no translation command in " << dir;
    return {};
}

std::string run_translate(const std::string& adapter, const std::string& input) {
    const auto dir = std::filesystem::path(VYN_SHARE_DIR) / "adapters" / adapter;
    const std::string program = dir / "translate";
    const auto args = manifest_args(dir);
    const auto run = vyn::test::run_program_input(program.c_str(), args, &input);
    EXPECT_EQ(run.exit_code, 0) << adapter << ": " << run.err;
    return run.out;
}

TEST(ShippedTranslate, EachAdapterTypesTheBodyLineByLineAndCommits) {
    const std::string hi = text("echo hi") + enter + commit;
    const std::vector<Case> cases = {
        {"one line", event_line(R"(<EVENT type="msg" from="a">echo hi</EVENT>)"), hi, hi},
        {"the envelope's trailing line break",
         event_line("<EVENT type=\"msg\" from=\"a&gt;b\">echo hi</EVENT>\r\n"), hi, hi},
        {"lines, an empty one and CR LF",
         event_line("<EVENT type=\"msg\">x\r\ny<br><br>z</EVENT>"),
         text("x") + enter + text("y") + enter + enter + text("z") + enter + commit,
         text("x") + enter + text("y") + enter + enter + text("z") + enter + commit},
        {"a body already ending in an empty line", event_line(R"(<EVENT type="msg">for i in r:<br>  p(i)<br></EVENT>)"),
         text("for i in r:") + enter + text("  p(i)") + enter + enter + commit,
         text("for i in r:") + enter + text("  p(i)") + enter + enter + commit},
        {"a last line of blanks only", event_line("<EVENT type=\"msg\">a<br>   </EVENT>"),
         text("a") + enter + text("   ") + enter + commit, text("a") + enter + text("   ") + enter + commit},
        {"escapes undone once", event_line(R"(<EVENT type="msg">&amp;lt; &lt;b&gt; &quot;q&quot;</EVENT>)"),
         text("&lt; <b> \"q\"") + enter + commit, text("&lt; <b> \"q\"") + enter + commit},
        {"control keys dropped, tab as spaces, UTF-8 kept",
         event_line("<EVENT type=\"msg\">t\tab\x03" "c\x1b[Ad\x7f\xc3\xa9\xe2\x82\xac\x04</EVENT>"),
         text("t    abc[Ad\xc3\xa9\xe2\x82\xac") + enter + commit,
         text("t    abc[Ad\xc3\xa9\xe2\x82\xac") + enter + commit},
        {"not an element: typed as it is", event_line("plain <b>\nsecond"),
         text("plain <b>") + enter + text("second") + enter + commit,
         text("plain <b>") + enter + text("second") + enter + commit},
        {"no envelope", "{\"type\":\"event\"}\n", enter + commit, enter + commit},
        {"what is not an event gives nothing, and the next event still comes",
         "{\"type\":\"init\",\"endpoint\":\"bot1\"}\nnot json\n[1]\n{\"type\":\"input\"}\n{\"type\":\"event\",\n" +
             event_line(R"(<EVENT type="msg">echo hi</EVENT>)"),
         hi, hi},
        {"events one after another",
         event_line(R"(<EVENT type="msg">a</EVENT>)") + event_line(R"(<EVENT type="msg">b</EVENT>)"),
         text("a") + enter + commit + text("b") + enter + commit,
         text("a") + enter + commit + text("b") + enter + commit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_translate("bash", c.input), c.bash);
        EXPECT_EQ(run_translate("python", c.input), c.python);
    }
}

TEST(ShippedTranslate, APythonBlockOfSeveralLinesIsClosed) {
    const std::string input = event_line(R"(<EVENT type="msg">def f():<br>    return 1</EVENT>)");
    EXPECT_EQ(run_translate("python", input), text("def f():") + enter + text("    return 1") + enter + enter + commit);
    EXPECT_EQ(run_translate("bash", input), text("def f():") + enter + text("    return 1") + enter + commit);
}

// The REPL ends a compound statement only at an empty line, and at the first
// one: the python adapter's lines are the body's, with an empty line where a
// file would end a block by its next line at column 0, and without the empty
// lines inside a block. What is inside brackets or a string is typed as it is.
TEST(ShippedTranslate, PythonBlocksEndWhereAFileWouldEndThem) {
    struct Block {
        const char* what;
        std::vector<std::string> body, typed;
    };
    const std::vector<Block> cases = {
        {"a def, then a call", {"def f():", "    return 42", "print(f())"},
         {"def f():", "    return 42", "", "print(f())"}},
        {"an empty line inside the def is dropped", {"def f():", "    x = 1", "", "    return x", "f()"},
         {"def f():", "    x = 1", "    return x", "", "f()"}},
        {"else carries the if on", {"if x:", "    a()", "else:", "    b()", "c()"},
         {"if x:", "    a()", "else:", "    b()", "", "c()"}},
        {"try, except, finally", {"try:", "    a()", "except E:", "    b()", "finally:", "    c()"},
         {"try:", "    a()", "except E:", "    b()", "finally:", "    c()", ""}},
        {"a one-line compound is closed too", {"for i in r: p(i)"}, {"for i in r: p(i)", ""}},
        {"a decorator and its def", {"@d", "def f():", "    pass", "f()"}, {"@d", "def f():", "    pass", "", "f()"}},
        {"a string's empty line and its unindented lines are text",
         {"def f():", "    return '''a", "", "b'''", "f()"}, {"def f():", "    return '''a", "", "b'''", "", "f()"}},
        {"brackets across lines at column 0", {"def f():", "    return [", "1,", "", "2]", "g()"},
         {"def f():", "    return [", "1,", "", "2]", "", "g()"}},
        {"a comment keeps the block; the code after it ends it", {"def f():", "    pass", "# note", "f()"},
         {"def f():", "    pass", "# note", "", "f()"}},
        {"a block's last line is a backslash continuation", {"if x:", "    y = 1 + \\", "2", "z()"},
         {"if x:", "    y = 1 + \\", "2", "", "z()"}},
        {"a colon inside a string or a comment opens nothing", {"s = 'a:'", "t = 1  # b:", "u()"},
         {"s = 'a:'", "t = 1  # b:", "u()"}},
        {"match by its colon", {"match v:", "    case 1:", "        a()", "b()"},
         {"match v:", "    case 1:", "        a()", "", "b()"}},
        {"simple statements stay as they are", {"x = 1", "", "print(x)"}, {"x = 1", "", "print(x)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body, want;
        for (std::size_t i = 0; i < c.body.size(); ++i) body += (i ? "<br>" : "") + c.body[i];
        for (const auto& line : c.typed) want += (line.empty() ? "" : text(line)) + enter;
        EXPECT_EQ(run_translate("python", event_line("<EVENT type=\"msg\">" + body + "</EVENT>")), want + commit);
    }
}

}  // namespace
