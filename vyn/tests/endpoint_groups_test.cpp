// Command lines of `vyn endpoint access` and `vyn endpoint monic` and the
// records they yield, or the exit code 2 that refuses them.
#include "group_test_support.hpp"

namespace vyn::cli::endpoint_groups_test {
namespace {

using namespace vyn::cli::testing;

// The alternative V of the endpoint action of `w`; a test failure otherwise.
template <class V>
V endpoint_alternative(const Words& w) {
    // A copy of the parsed command is kept here, so the action read from it below does not depend
    // on a temporary.
    auto e = command_of<command::Endpoint>(w);
    if (!e.action) {
        // This records a failure without ending the test, since the fatal assertions of GoogleTest
        // cannot be used in a function that returns a value. The caller gets a default V and goes
        // on to its own checks, so V must be default constructible.
        ADD_FAILURE() << ::testing::PrintToString(w) << " has no endpoint action";
        return {};
    }
    // The check above makes it valid to read the action here; the words go along with it to
    // identify the command line.
    return alternative<V>(*e.action, w);
}

// Gives the whole Access record, since its own fields (endpoint and rule filters) matter beside
// the action nested in it.
endpoint_action::Access access(const Words& w) {
    return endpoint_alternative<endpoint_action::Access>(w);
}

// Unwraps one level more than access() does: the Monic record is dropped and only its action is
// returned, empty for a bare `endpoint monic`.
std::optional<MonicAction> monic(const Words& w) {
    return endpoint_alternative<endpoint_action::Monic>(w).action;
}

// The typed word and the expected field both come from this one constant, so a test compares the
// same text on both sides.
const std::string node_hex = "3f9a7c0d11e1";

TEST(EndpointAccess, RosterViewsCarryNoAction) {
    // A default record on the right means that no field at all may be set by the bare command.
    EXPECT_EQ(access({"endpoint", "access"}), endpoint_action::Access{});
    auto scoped = access({"endpoint", "access", "builder"});
    EXPECT_EQ(scoped.endpoint, "builder");
    // A word that is no action is taken as the endpoint to show, and leaves the action empty.
    EXPECT_FALSE(scoped.action);
    auto drill = access({"endpoint", "access", "--subnet-rules", "lab"});
    EXPECT_EQ(drill.subnet_rules, "lab");
    // Neither may be set: the value of --subnet-rules must land in its own field and not be
    // mistaken for the endpoint.
    EXPECT_FALSE(drill.action || drill.endpoint);
    // The three rule views exclude one another, so each of their pairs is listed. After "builder"
    // only an action word can follow, which makes "stray" an invalid subcommand and not an unknown
    // argument.
    expect_refused({
        {{"endpoint", "access", "--endpoint-rules", "a", "--node-rules", "n"}, Kind::ArgumentConflict},
        {{"endpoint", "access", "--subnet-rules", "s", "--node-rules", "n"}, Kind::ArgumentConflict},
        {{"endpoint", "access", "--endpoint-rules", "a", "--subnet-rules", "s"}, Kind::ArgumentConflict},
        {{"endpoint", "access", "builder", "stray"}, Kind::InvalidSubcommand},
        // After the action's word only the action's own arguments are known.
        {{"endpoint", "access", "builder", "--subnet-rules", "s", "open", "b", "--node-rules", "n"},
         Kind::UnknownArgument},
    });
}

// An action word starts the action wherever a positional value could
// stand: first, it is never the roster of an endpoint named "allow"; after
// an id, the id stays the subcommand's ENDPOINT beside the action.
TEST(EndpointAccess, ActionWordWinsOverTheOptionalEndpoint) {
    using namespace endpoint_access_action;
    // With the action word first, "builder" belongs to the Allow record and the outer endpoint
    // must stay empty.
    auto first = access({"endpoint", "access", "allow", "builder", node_hex});
    EXPECT_FALSE(first.endpoint);
    // The fields are set by name because Allow has many optional ones; those not named here must
    // be left at their defaults by the parser too.
    Allow allow;
    allow.endpoint = "builder";
    allow.node = node_hex;
    EXPECT_EQ(first.action, EndpointAccessAction(allow));

    // Both levels carry an endpoint here: "scope" is the one of `access`, "builder" the one of
    // `open`. The --node-rules option is accepted because it stands before the action word; behind
    // it the same option is refused, as the test above shows.
    auto scoped = access({"endpoint", "access", "scope", "--node-rules", "n", "open", "builder"});
    EXPECT_EQ(scoped.endpoint, "scope");
    EXPECT_EQ(scoped.node_rules, "n");
    EXPECT_EQ(scoped.action, EndpointAccessAction(Open{"builder"}));

    // An endpoint whose id is an action word is named after "--".
    auto literal = access({"endpoint", "access", "--", "allow"});
    EXPECT_EQ(literal.endpoint, "allow");
    EXPECT_FALSE(literal.action);
    // The bare action word alone is the action, whose own ENDPOINT is required.
    expect_refused({{{"endpoint", "access", "allow"}, Kind::MissingRequiredArgument}});
}

TEST(EndpointAccess, RuleEditsAsTyped) {
    using namespace endpoint_access_action;
    // Returns the action of the line, or a default one after noting the failure, so that a line
    // without an action fails its check and does not read an empty optional.
    auto edit = [](const Words& w) {
        auto a = access(w);
        EXPECT_TRUE(a.action) << ::testing::PrintToString(w);
        return a.action.value_or(EndpointAccessAction{});
    };
    // The expected record is wrapped in EndpointAccessAction at each comparison, so that the kind
    // of action is compared as well as its fields. A Deny with the same contents would not equal
    // this Allow.
    Allow positional;
    positional.endpoint = "builder";
    positional.node = node_hex;
    EXPECT_EQ(edit({"endpoint", "access", "allow", "builder", node_hex}), EndpointAccessAction(positional));

    // A node given by --node goes to subject_node, not to the field of the positional NODE. The
    // surfaces stay one string, "MSG,SUSPEND", with no splitting at the comma.
    Allow by_flag;
    by_flag.endpoint = "builder";
    by_flag.surfaces = "MSG,SUSPEND";
    by_flag.subject_node = "self";
    EXPECT_EQ(edit({"endpoint", "access", "allow", "builder", "--surfaces", "MSG,SUSPEND", "--node", "self"}),
              EndpointAccessAction(by_flag));

    // The positional node and --node may be typed together, and each keeps its own field: node
    // holds the hex text while subject_node holds "self".
    Allow both_nodes = positional;
    both_nodes.subject_node = "self";
    both_nodes.admit_node = true;
    EXPECT_EQ(edit({"endpoint", "access", "allow", "builder", node_hex, "--node", "self", "--admit-node"}),
              EndpointAccessAction(both_nodes));

    // Here --any-of stands as the subject, so `allow` needs no node.
    Allow any_robot;
    any_robot.endpoint = "builder";
    any_robot.any_of = "lab";
    any_robot.origin = "robot";
    EXPECT_EQ(edit({"endpoint", "access", "allow", "builder", "--any-of", "lab", "--origin", "robot"}),
              EndpointAccessAction(any_robot));

    // Unlike `allow`, `deny` is accepted with an endpoint and no subject.
    Deny bare_deny;
    bare_deny.endpoint = "builder";
    EXPECT_EQ(edit({"endpoint", "access", "deny", "builder"}), EndpointAccessAction(bare_deny));
    Remove removal;
    removal.endpoint = "builder";
    removal.subject_endpoint = "reviewer";
    removal.surfaces = "ALL";
    EXPECT_EQ(
        edit({"endpoint", "access", "remove", "builder", "--endpoint", "reviewer", "--surfaces", "ALL"}),
        EndpointAccessAction(removal));
    // For `revoke` the node is a required positional, and its record holds just the endpoint and
    // that node.
    EXPECT_EQ(edit({"endpoint", "access", "revoke", "builder", node_hex}),
              EndpointAccessAction(Revoke{"builder", node_hex}));
    EXPECT_EQ(edit({"endpoint", "access", "open", "builder"}), EndpointAccessAction(Open{"builder"}));
}

// Covers the subjects that cannot be combined: --endpoint excludes a node in either form, and
// --any-of excludes both --endpoint and --node. An option known to one action is still unknown to
// another, as --surfaces is to `open` and `revoke`, and `deny` takes no positional node.
TEST(EndpointAccess, ExclusionsAndMissingSubjects) {
    expect_refused({
        {{"endpoint", "access", "allow", "builder"}, Kind::MissingRequiredArgument},
        {{"endpoint", "access", "allow", "builder", "--endpoint", "reviewer", "--node", "self"},
         Kind::ArgumentConflict},
        {{"endpoint", "access", "allow", "builder", node_hex, "--endpoint", "reviewer"},
         Kind::ArgumentConflict},
        {{"endpoint", "access", "allow", "builder", "--any-of", "lab", "--endpoint", "r"},
         Kind::ArgumentConflict},
        {{"endpoint", "access", "allow", "builder", "--any-of", "lab", "--node", "self"},
         Kind::ArgumentConflict},
        {{"endpoint", "access", "deny", "builder", "--node", "n", "--endpoint", "e"}, Kind::ArgumentConflict},
        {{"endpoint", "access", "remove", "builder", "--any-of", "s", "--endpoint", "e"},
         Kind::ArgumentConflict},
        {{"endpoint", "access", "remove", "builder", "--any-of", "s", "--node", "n"}, Kind::ArgumentConflict},
        {{"endpoint", "access", "revoke", "builder"}, Kind::MissingRequiredArgument},
        {{"endpoint", "access", "open"}, Kind::MissingRequiredArgument},
        {{"endpoint", "access", "open", "builder", "--surfaces", "MSG"}, Kind::UnknownArgument},
        {{"endpoint", "access", "revoke", "builder", "n", "--surfaces", "MSG"}, Kind::UnknownArgument},
        {{"endpoint", "access", "deny", "builder", "extra"}, Kind::UnknownArgument},
        {{"endpoint", "access", "allow", "builder", "--admit-node=yes", "--node", "n"},
         Kind::NoValueExpected},
    });
    // A rule about nobody names NODE as what is missing.
    auto nobody = parse_cli({"endpoint", "access", "allow", "builder"});
    // The message below exists only for a refused line, so the test ends here if the line parses.
    ASSERT_FALSE(nobody);
    EXPECT_NE(nobody.error().message.find("<NODE>"), std::string::npos) << nobody.error().message;
}

TEST(EndpointMonic, ShapesAndRecords) {
    using namespace monic_action;
    // A raw string keeps the JSON quotes readable. The add case expects this same text back, so
    // the record holds the triggers as typed.
    const std::string triggers = R"([{"kind":"sender","pattern":"mallory"}])";
    EXPECT_FALSE(monic({"endpoint", "monic"}));
    // Filled by position: Add is target, triggers, batch, owner, and Clone is target, all, from,
    // to, overwrite. So `clone m1 --from scout` gives Clone{"m1", false, "scout", no target
    // endpoint, false}.
    const std::vector<std::pair<Words, MonicAction>> cases{
        {{"endpoint", "monic", "list"}, List{std::nullopt}},
        {{"endpoint", "monic", "list", "--owner", "builder"}, List{"builder"}},
        {{"endpoint", "monic", "add", "--target", "m1", "--triggers", triggers},
         Add{"m1", triggers, false, std::nullopt}},
        {{"endpoint", "monic", "add", "--batch", "--owner", "b"}, Add{std::nullopt, std::nullopt, true, "b"}},
        {{"endpoint", "monic", "update", "--batch"}, Update{std::nullopt, std::nullopt, true, std::nullopt}},
        {{"endpoint", "monic", "update", "--target", "m1", "--triggers", "[]"},
         Update{"m1", "[]", false, std::nullopt}},
        {{"endpoint", "monic", "remove", "--target", "m1"}, Remove{"m1", std::nullopt}},
        {{"endpoint", "monic", "clone", "m1", "--from", "scout"},
         Clone{"m1", false, "scout", std::nullopt, false}},
        {{"endpoint", "monic", "clone", "--all", "--from", "scout", "--to", "builder", "--overwrite"},
         Clone{std::nullopt, true, "scout", "builder", true}},
    };
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(monic(words), expected) << ::testing::PrintToString(words);
    // `add` wants --target and --triggers together, or --batch, which tolerates neither beside it
    // in the cases here. `clone` wants either a monic or --all but not both, and --from in each
    // case. `remove` takes its monic through --target only, so the bare word that `clone` accepts
    // is an unknown argument there.
    expect_refused({
        {{"endpoint", "monic", "add", "--target", "m1"}, Kind::MissingRequiredArgument},
        {{"endpoint", "monic", "add", "--triggers", "[]"}, Kind::MissingRequiredArgument},
        {{"endpoint", "monic", "update", "--batch", "--target", "m1"}, Kind::ArgumentConflict},
        {{"endpoint", "monic", "add", "--batch", "--triggers", "[]"}, Kind::ArgumentConflict},
        {{"endpoint", "monic", "remove", "m1"}, Kind::UnknownArgument},
        {{"endpoint", "monic", "remove"}, Kind::MissingRequiredArgument},
        {{"endpoint", "monic", "clone", "--from", "scout"}, Kind::MissingRequiredArgument},
        {{"endpoint", "monic", "clone", "m1", "--all", "--from", "scout"}, Kind::ArgumentConflict},
        {{"endpoint", "monic", "clone", "m1"}, Kind::MissingRequiredArgument},
        {{"endpoint", "monic", "clone", "m1", "m2", "--from", "s"}, Kind::UnknownArgument},
        {{"endpoint", "monic", "list", "x"}, Kind::UnknownArgument},
        {{"endpoint", "monic", "show"}, Kind::InvalidSubcommand},
    });
}

// Checks the two action tables directly, without parsing a command line.
TEST(EndpointGroups, NameTests) {
    for (auto n : {"allow", "deny", "remove", "revoke", "open"})
        EXPECT_TRUE(endpoint_access_action::table.has(n));
    // The match minds case, so "Allow" is no action word.
    EXPECT_FALSE(endpoint_access_action::table.has("Allow"));
    // An ordinary endpoint id, such as the one used throughout these tests, must not be found
    // among the actions.
    EXPECT_FALSE(endpoint_access_action::table.has("builder"));
    for (auto n : {"list", "add", "update", "remove", "clone"})
        EXPECT_TRUE(monic_action::table.has(n));
    // The word for taking a monic away is "remove"; "delete" is not a second name for it.
    EXPECT_FALSE(monic_action::table.has("delete"));
}

}  // namespace
}  // namespace vyn::cli::endpoint_groups_test
