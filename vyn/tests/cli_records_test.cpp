// Command lines of the root and top-level commands and the records they
// yield, or the exit code 2 (or help with 0) that refuses them.
#include "group_test_support.hpp"

namespace vyn::cli {
namespace {

using namespace vyn::cli::testing;

// An empty line is a valid parse, not an error: the result holds no command, and `json` tells only
// whether the global flag was given. A caller has to test `command` before it reads a record from
// it.
TEST(RootCommand, BareAndGlobalJson) {
    auto bare = parse_cli({});
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->json);
    EXPECT_FALSE(bare->command);
    auto json_only = parse_cli({"--json"});
    ASSERT_TRUE(json_only);
    EXPECT_TRUE(json_only->json);
    EXPECT_FALSE(json_only->command);
    // The global flag counts before the subcommand, after it, and between it and its own argument.
    // Only the first list names its type: the loop deduces the element type from it, and the bare
    // lists beside it then convert to the same vector.
    for (auto words :
         {std::vector<std::string>{"--json", "whoami"}, {"whoami", "--json"}, {"go", "--json", "x"}}) {
        auto cli = parse_cli(words);
        ASSERT_TRUE(cli) << cli.error().message;
        EXPECT_TRUE(cli->json);
    }
}

TEST(RootCommand, NamesAndAliases) {
    // This list does two jobs, the look-up in the table and the exact order checked below, so a
    // new or moved subcommand has to be entered here at its place.
    const std::vector<std::string> names{
        "send",  "ring",    "seal",    "ready", "whoami", "subnet", "how-to",     "endpoint", "rc",
        "go",    "grant",   "adapter", "shell", "notif",  "update", "docs",       "serve",    "msg",
        "fetch", "install", "api",     "node",  "knock",  "vyn",    "spool-audit"};
    for (const auto& n : names)
        EXPECT_TRUE(command::table.has(n)) << n;
    // The table holds the subcommands' own names only. `daemon` still parses, as a second word for
    // `node`, and `help send` is answered, yet neither word is an entry. The look-up is also
    // case-sensitive.
    EXPECT_FALSE(command::table.has("daemon"));
    EXPECT_FALSE(command::table.has("help"));
    EXPECT_FALSE(command::table.has("Send"));

    // The root's subcommands are defined in exactly this order.
    Command root = cli_command();
    std::vector<std::string> defined;
    for (const Command& c : root.subcommands)
        defined.push_back(c.name);
    // Comparing whole vectors also catches an extra, doubled or misplaced subcommand, which the
    // look-ups above would let through.
    EXPECT_EQ(defined, names);

    // The records are dropped, as only their type matters here: `daemon` and `node` both have to
    // yield a Node record.
    command_of<command::Node>({"daemon"});
    command_of<command::Node>({"node"});
    command_of<command::Vyn>({"vyn"});
    command_of<command::Whoami>({"whoami"});
}

TEST(RootCommand, RefusedLines) {
    struct Case {
        std::vector<std::string> words;
        Kind kind;
    };
    // Several rows refuse a line only for its combination. `--ttl 2h` alone lacks its partner,
    // while a later test accepts it beside `--attachment`. `--core-only` is fine on a bare
    // `update` but unknown once `apply` follows. `api` with an option but no subcommand is an
    // error, while bare `api` shows help. The timeout of twenty nines has the right form but
    // exceeds 18446744073709551615, the largest 64-bit value.
    const std::vector<Case> cases{
        {{"frobnicate"}, Kind::InvalidSubcommand},
        {{"send", "--version"}, Kind::UnknownArgument},
        {{"send"}, Kind::MissingRequiredArgument},
        {{"ring"}, Kind::MissingRequiredArgument},
        {{"ready"}, Kind::MissingRequiredArgument},
        {{"rc"}, Kind::MissingRequiredArgument},
        {{"go"}, Kind::MissingRequiredArgument},
        {{"send", "bob", "--idle-only", "--deferred"}, Kind::ArgumentConflict},
        {{"send", "bob", "--deferred", "--idle-only"}, Kind::ArgumentConflict},
        {{"send", "bob", "--prefer-native", "--force-native"}, Kind::ArgumentConflict},
        {{"send", "bob", "--subnet", "home"}, Kind::MissingRequiredArgument},
        {{"send", "bob", "--ttl", "2h"}, Kind::MissingRequiredArgument},
        {{"send", "bob", "--from", "a", "--from", "b"}, Kind::RepeatedArgument},
        {{"rc", "ep", "--view", "--take"}, Kind::ArgumentConflict},
        {{"whoami", "extra"}, Kind::UnknownArgument},
        {{"fetch"}, Kind::MissingRequiredArgument},
        {{"fetch", "a", "b", "c"}, Kind::UnknownArgument},
        {{"spool-audit"}, Kind::MissingRequiredArgument},
        {{"update", "--core-only", "apply"}, Kind::UnknownArgument},
        {{"update", "-c", "apply"}, Kind::UnknownArgument},
        {{"update", "--restart", "apply"}, Kind::UnknownArgument},
        {{"ring", "bob", "--timeout", "2x"}, Kind::ValueValidation},
        {{"ring", "bob", "--timeout", "99999999999999999999"}, Kind::ValueValidation},
        {{"api", "--adapter", "x"}, Kind::MissingSubcommand},
        {{"subnet", "frobnicate"}, Kind::InvalidSubcommand},
        {{"docs", "open"}, Kind::InvalidSubcommand},
        {{"install", "--dir"}, Kind::MissingValue},
    };
    for (const Case& c : cases) {
        auto cli = parse_cli(c.words);
        // An accepted line has no error to read, so the test has to stop here before `error()` is
        // called. The words are printed because the rows carry no name.
        ASSERT_FALSE(cli) << ::testing::PrintToString(c.words);
        EXPECT_EQ(cli.error().kind, c.kind)
            << ::testing::PrintToString(c.words) << ": " << cli.error().message;
        EXPECT_EQ(cli.error().exit_code(), 2);
    }
}

// Help comes back on the error side of the result but with exit code 0, so a missing value does
// not by itself mean failure. Groups such as `subnet`, `endpoint` and `docs` are not in this list:
// bare, they parse to a record with no action.
TEST(RootCommand, RequiredGroupsShowHelpWhenBare) {
    for (std::string group : {"seal", "grant", "adapter", "shell", "notif", "serve", "msg", "api"}) {
        auto cli = parse_cli({group});
        ASSERT_FALSE(cli) << group;
        EXPECT_EQ(cli.error().kind, Kind::DisplayHelpOnMissing) << group;
        EXPECT_EQ(cli.error().exit_code(), 0);
        EXPECT_NE(cli.error().message.find("Usage: vyn " + group), std::string::npos);
    }
    // Help that was asked for has a kind of its own, apart from the help shown because a
    // subcommand is missing.
    auto help = parse_cli({"help", "send"});
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().kind, Kind::DisplayHelp);
    EXPECT_TRUE(help.error().message.starts_with("Send a message (body read from stdin); fire-and-forget\n"));
}

TEST(SendRecord, FieldsFlagsAndAttachments) {
    auto s = command_of<command::Send>({"send", "bob"});
    EXPECT_EQ(s.target, "bob");
    // Used as conditions, these optional fields tell whether the option was given, not what it
    // holds.
    EXPECT_FALSE(s.from || s.json_payload || s.subnet || s.ttl || s.reply_to);
    EXPECT_FALSE(s.idle_only || s.active_only || s.ephemeral || s.prefer_native || s.force_native || s.seal ||
                 s.user_msg);
    EXPECT_TRUE(s.attachment.empty());

    // `--deferred` and `--active-only` set the same field, so a record cannot tell which of the
    // two was typed.
    EXPECT_TRUE(command_of<command::Send>({"send", "bob", "--deferred"}).active_only);
    EXPECT_TRUE(command_of<command::Send>({"send", "bob", "--active-only"}).active_only);

    // A repeated `--attachment` adds to the list in the order typed, whereas a repeated `--from`
    // is refused.
    auto a = command_of<command::Send>(
        {"send", "bob", "--attachment", "a.txt", "--attachment", "b.png", "--ttl", "2h"});
    EXPECT_EQ(a.attachment, (std::vector<std::filesystem::path>{"a.txt", "b.png"}));
    EXPECT_EQ(a.ttl, "2h");
    // The ttl is kept as typed and not checked while parsing: `2x` passes here, though `ring
    // --timeout 2x` is refused. It may also stand before the attachment it depends on.
    EXPECT_EQ(command_of<command::Send>({"send", "bob", "--ttl", "2x", "--attachment", "a.txt"}).ttl, "2x");

    auto sealed = command_of<command::Send>({"send", "bob", "--seal", "--subnet", "home", "--reply-to", "m1",
                                             "--json-payload", "{\"k\":1}", "--from", "alice", "--user-msg"});
    EXPECT_TRUE(sealed.seal);
    EXPECT_EQ(sealed.subnet, "home");
    EXPECT_EQ(sealed.reply_to, "m1");
    EXPECT_EQ(sealed.json_payload, "{\"k\":1}");
    EXPECT_EQ(sealed.from, "alice");
    EXPECT_TRUE(sealed.user_msg);
}

TEST(RingRecord, TimeoutDefaultsAndUnits) {
    struct Case {
        std::vector<std::string> extra;
        RingTimeout expected;
    };
    // The second member is true for minutes and false for seconds. The number is stored in the
    // unit given and never converted: `2m` gives {2, true}, not 120 seconds, and a bare `5` means
    // five minutes. Without the option the timeout is 30 minutes.
    const Case cases[] = {
        {{}, {30, true}},
        {{"--timeout", "90s"}, {90, false}},
        {{"--timeout", "2m"}, {2, true}},
        {{"--timeout", "5"}, {5, true}},
        {{"--timeout=45s"}, {45, false}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"ring", "bob"};
        words.insert(words.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(command_of<command::Ring>(words).timeout, c.expected) << ::testing::PrintToString(words);
    }
}

TEST(RingTimeoutParser, MessagesOfTheTwoRefusals) {
    // Spaces around the number are ignored.
    EXPECT_EQ(parse_ring_timeout(" 30 "), (RingTimeout{30, true}));
    // The largest 64-bit value still fits. One more, checked below, gets the second refusal, which
    // speaks of the size and not of the form.
    EXPECT_EQ(parse_ring_timeout("18446744073709551615s"), (RingTimeout{18446744073709551615ull, false}));
    EXPECT_EQ(
        parse_ring_timeout("2x").error(),
        "invalid timeout 2x: use a number of minutes (30), or a number with an explicit unit (90s, 2m)");
    // Each of these fails on its form: no digits at all, a sign even where the value would be
    // positive, a fraction, or, in `5ms`, something other than digits before the final unit
    // letter.
    for (const char* bad : {"", "s", "m", "-5", "+5", "1.5", "5ms"})
        EXPECT_TRUE(parse_ring_timeout(bad).error().starts_with("invalid timeout")) << bad;
    EXPECT_EQ(parse_ring_timeout("18446744073709551616").error(),
              "invalid timeout 18446744073709551616: the value does not fit");
    // The parser's own words have to reach the user through the command line's error, which may
    // wrap them in other text, hence a search and not an equality.
    auto cli = parse_cli({"ring", "bob", "--timeout", "2x"});
    ASSERT_FALSE(cli);
    EXPECT_NE(
        cli.error().message.find(
            "invalid timeout 2x: use a number of minutes (30), or a number with an explicit unit (90s, 2m)"),
        std::string::npos);
}

TEST(OtherRecords, FromTheirCommandLines) {
    auto ready = command_of<command::Ready>({"ready", "bob", "--once", "--subnet", "s"});
    EXPECT_EQ(ready.id, "bob");
    EXPECT_TRUE(ready.once);
    EXPECT_EQ(ready.subnet, "s");

    EXPECT_FALSE(command_of<command::HowTo>({"how-to"}).topic);
    // Any topic is accepted at this stage, and so is any `--code` below: the record carries the
    // text as typed, so a parsed value is not yet a valid one.
    EXPECT_EQ(command_of<command::HowTo>({"how-to", "nonsense"}).topic, "nonsense");

    auto rc = command_of<command::Rc>({"rc", "ep", "--code", "123456"});
    EXPECT_EQ(rc.code, "123456");
    EXPECT_FALSE(rc.view || rc.take);
    EXPECT_EQ(command_of<command::Rc>({"rc", "ep", "--code", "not-a-code"}).code, "not-a-code");
    EXPECT_TRUE(command_of<command::Rc>({"rc", "ep", "--take"}).take);

    EXPECT_EQ(command_of<command::Go>({"go", "ep"}).id, "ep");

    auto fetch = command_of<command::Fetch>({"fetch", "node1/f/report.pdf"});
    EXPECT_EQ(fetch.url, "node1/f/report.pdf");
    EXPECT_FALSE(fetch.dest);
    EXPECT_FALSE(fetch.force);
    auto fetch2 = command_of<command::Fetch>({"fetch", "node1/f/report.pdf", "out.pdf", "--force"});
    EXPECT_EQ(fetch2.dest, std::filesystem::path("out.pdf"));
    EXPECT_TRUE(fetch2.force);

    auto install = command_of<command::Install>({"install", "--dir", "D:\\tools", "--no-path"});
    EXPECT_EQ(install.dir, std::filesystem::path("D:\\tools"));
    EXPECT_TRUE(install.no_path);
    EXPECT_FALSE(install.expect_sha256 || install.release_json);

    auto update = command_of<command::Update>({"update"});
    EXPECT_FALSE(update.action || update.core_only || update.restart);
    EXPECT_TRUE(command_of<command::Update>({"update", "-c"}).core_only);
    auto both = command_of<command::Update>({"update", "--restart", "--core-only"});
    EXPECT_TRUE(both.core_only && both.restart);

    EXPECT_FALSE(command_of<command::Docs>({"docs"}).action);
    EXPECT_EQ(command_of<command::Docs>({"docs", "url"}).action, DocsAction(docs_action::Url{}));

    EXPECT_FALSE(command_of<command::Node>({"daemon"}).action);
    EXPECT_FALSE(command_of<command::Subnet>({"subnet"}).action);
    EXPECT_FALSE(command_of<command::Endpoint>({"endpoint"}).action);

    // `spool-audit` has a `--json` of its own. After the subcommand the flag sets the record's
    // field and leaves the global one false; before it, the reverse. With `whoami`, a trailing
    // `--json` sets the global flag instead.
    auto spool = command_of<command::SpoolAudit>({"spool-audit", "ep1", "--json"});
    EXPECT_EQ(spool.id, "ep1");
    EXPECT_TRUE(spool.json);
    auto global_json = parse_cli({"--json", "spool-audit", "ep1"});
    ASSERT_TRUE(global_json);
    EXPECT_TRUE(global_json->json);
    EXPECT_FALSE(std::get<command::SpoolAudit>(*global_json->command).json);
    auto own_json = parse_cli({"spool-audit", "ep1", "--json"});
    ASSERT_TRUE(own_json);
    EXPECT_FALSE(own_json->json);
}

TEST(KnockRecord, BareFormArguments) {
    auto bare = command_of<command::Knock>({"knock"});
    EXPECT_FALSE(bare.action || bare.target);
    auto k =
        command_of<command::Knock>({"knock", "bob", "--send-only", "--surfaces", "MSG,WEB", "--for", "me"});
    // The word after `knock` is either an action or a target. `bob` is no entry of the action
    // table, as checked below, so it lands in `target`.
    EXPECT_EQ(k.target, "bob");
    EXPECT_TRUE(k.send_only);
    EXPECT_FALSE(k.send_receive);
    // The list stays one string here; parsing does not split it at the comma.
    EXPECT_EQ(k.surfaces, "MSG,WEB");
    EXPECT_EQ(k.for_endpoint, "me");
    // Neither direction is required nor excluded while parsing.
    auto both = command_of<command::Knock>({"knock", "bob", "--send-only", "--send-receive"});
    EXPECT_TRUE(both.send_only && both.send_receive);
    EXPECT_TRUE(knock_action::table.has("new-code"));
    EXPECT_FALSE(knock_action::table.has("bob"));
    EXPECT_TRUE(node_action::table.has("brain"));
    EXPECT_FALSE(node_action::table.has("daemon"));
}

// Matches built by hand skip the parser, which would have refused most of these lines itself. The
// conversion has to answer with an error when the matches do not fit the records it expects.
TEST(Conversion, GuardsAgainstDefinitionDrift) {
    // Empty matches are an error for this function, although `parse_cli` accepts an empty line and
    // leaves the command unset.
    Matches empty;
    EXPECT_EQ(cli_command_from_matches(empty).error().message,
              "a subcommand is required but one was not provided");
    Matches frob = chose("frobnicate");
    auto frob_error = cli_command_from_matches(frob).error();
    EXPECT_EQ(frob_error.message, "the subcommand 'frobnicate' wasn't recognized");
    EXPECT_EQ(frob_error.kind, Kind::InvalidSubcommand);
    Matches no_target = chose("send");
    auto e = cli_command_from_matches(no_target);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "the following required argument was not provided: target");
    // An absent `json` entry is an error, not false, so a flag nobody defined is not mistaken for
    // one that was not given. These matches have no subcommand either, yet the error reported is
    // the one about `json`.
    Matches no_json;
    EXPECT_EQ(cli_from_matches(no_json).error().message,
              "the following required argument was not provided: json");
}

}  // namespace
}  // namespace vyn::cli
