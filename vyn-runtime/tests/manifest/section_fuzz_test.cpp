// Properties of the section readers over many generated manifests: the order
// of keys and tables in the text, and undeclared keys of any value at any
// depth, never change the record; and a mutated manifest reads or fails
// cleanly, the two roads never reading it into different records.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "manifest/sections.hpp"
#include "vyn/runtime/manifest/front_ends.hpp"

namespace vyn::runtime::manifest {

namespace {

using tests::read_sections;
using tests::Sections;

// Each block is a table header and lines of one key each; every declared key
// of every section read here is set to something other than its default.
const std::vector<std::vector<std::string>> blocks = {
    {"[adapter]", "name = \"pilot\"", "kind = \"shell\"", "version = \"1.2\"",
     "min_vyn_core_version = \"0.70.0\"", "hostable_types = [\"LiveAgent\", \"Worker\"]",
     "shortcut_basename = \"cc\"", "web_short_path = \"w\"", "docs_dir = \"docs\"",
     "host_binaries = [\"pilot\", \"Pilot.exe\"]"},
    {"[session]", "commune_dir = \"c\"", "signoff_dir = \"s\"", "notif = [\"toast {notif_body}\", \"/tmp\"]",
     "signoff = { command = \"bye\", detach = true }", "resume = [\"pilot --resume {session_id}\"]"},
    {"[session.self]", "command = \"pilot {id}\"", "cwd = \"{cwd}\"", "recursion_guard_env = \"G\"",
     "detach = false", "env_remove = [\"A\", \"B\"]", "keys = [\"id\"]", "invocation_budget_secs = 120"},
    {"[session.psyche_init]", "command = \"init\""},
    {"[session.echo_commune]", "command = \"echo\"", "invocation_budget_secs = 0"},
    {"[identity]", "session_id_source = { uuid_inject = {} }", "parent_ancestor_name = \"explorer\""},
    {"[service]", "command = \"svc {adapter_dir}\"", "start = \"bind\"", "stop_grace_ms = 100"},
    {"[history]", "strategy = \"locate_normalize\"", "fetcher = \"f\"",
     "locate_template = \"~/{session_id}\"", "normalize_command = \"norm\""},
    {"[digest]", "strategy = \"fetcher\"", "extractor = \"x\"", "source = \"s\"", "window_turns = 5",
     "arg_truncation = 80", "sprint_collapse = false"},
    {"[io]", "compliance = true", "shortform = false"},
    {"[io.now_signal]", "only = [\"plan\"]", "without = [\"mail\"]", "max_lines = 4"},
    {"[hooks.Stop]", "fires = \"vyn api stop\"", "reads = [\"a\", \"b\"]", "can_inject = true"},
    {"[hooks]", "Start = [\"vyn api start\", [\"c\"]]", "\"user prompt\" = { fires = \"vyn api hint\" }"},
    {"[[hints]]", "keywords = [\"deploy\"]", "text = \"one\""},
    {"[[hints]]", "keywords = [\"^x\", \"y\"]", "text = \"two\"", "regex = true"},
    {"[[hints]]", "text = \"three\""},
    {"[drive]", "types = [\"zoom\", \"pan\"]"},
    {"[shell]", "spawn = \"sh {id}\"", "ephemeral = true", "broadcast = \"subnet\"",
     "command_receipt = \"stdin\"", "pre_close = \"bye\"", "close_timeout_ms = 9", "persistent = true",
     "wake_command = \"wake\"", "can_shutdown = true", "require_approval = { remembered = {} }",
     "max_instances_per_owner = 3", "over_cap = \"approve\"", "sensory = [[\"frame\"]]"},
    {"[shell.capabilities.b]", "args = [\"x\"]", "require_approval = \"always\"", "class_key = \"k\""},
    {"[shell.capabilities.A]", "args = [\"y\", \"z\"]"},
    {"[shell.drive]", "types = [\"pan\"]"},
    {"[shell.tunnel]", "enable = true", "protocol = \"usbip-urb\""},
    {"[update]", "avenue = \"file_pull\"", "command = \"c\"", "repo = \"me/a\"", "path_regex = \"^a/\"",
     "asset = \"a.vyn\"", "signing_key = \"key\"", "self_verifies = true", "uninstall = \"u\"",
     "message = \"m\"", "transport = \"gh\""},
    {"[update.post]", "command = \"post\"", "self_verifies = true"},
    {"[env.B]", "direction = \"inject\"", "value = \"{id}\"", "channel = \"pty\""},
    {"[env.a]", "direction = \"read\"", "value = \"~/x\""},
    {"[inject]", "activity = [\"pty\", \"hook\"]", "idle = [{ relay = {} }]"},
    {"[sensory]", "types = [\"frame\", \"audio\"]"},
    {"[tunnel]", "enable = true", "protocol = \"p\""},
    {"[post]", "command = \"c\"", "self_verifies = true"},
};

const std::vector<std::string> odd_values = {
    "1",
    "-7",
    "3.5",
    "true",
    "\"text\"",
    "1979-05-27T07:32:00Z",
    "07:32:00",
    "[]",
    "[1, \"two\", [3]]",
    "{}",
    "{ a = { b = [1979-05-27] } }",
    "[{ x = 1 }, { y = [] }]",
};

// Keys no section declares, among them near misses of declared keys.
const std::vector<std::string> odd_keys = {"Name",        "self_", "future", "Command",  "host-binaries",
                                           "windowturns", "Types", "FIRES",  "strategy_"};

std::string join(const std::vector<std::vector<std::string>>& bs) {
    std::string out;
    for (const auto& b : bs) {
        for (const auto& line : b)
            out += line + "\n";
        out += "\n";
    }
    return out;
}

std::expected<Sections, TomlError> read_tree(const std::string& text) {
    auto tree = parse_toml_value(text);
    if (!tree) return std::unexpected(tree.error());
    return read_value_tree(*tree, read_sections);
}

// Shuffles the keys inside every block and the blocks themselves, keeping the
// [[hints]] entries in their order (their order is the record's), and sows
// undeclared keys and tables. The keys of `[hooks]` itself are entries of a
// map, not a record's keys, so nothing is sown there.
std::string variant_of(std::mt19937& rng) {
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    struct Block {
        std::size_t order;  // its place among the blocks as first written
        std::vector<std::string> lines;
    };
    std::vector<Block> bs;
    for (const auto& b : blocks)
        bs.push_back({bs.size(), b});
    int sown = 0;
    for (auto& b : bs) {
        std::shuffle(b.lines.begin() + 1, b.lines.end(), rng);
        if (b.lines[0] == "[hooks]") continue;
        for (std::size_t i = pick(3); i > 0; --i) {
            const std::string line = fmt::format("{}_{} = {}", odd_keys[pick(odd_keys.size())], ++sown,
                                                 odd_values[pick(odd_values.size())]);
            b.lines.insert(b.lines.begin() + 1 + static_cast<std::ptrdiff_t>(pick(b.lines.size())), line);
        }
    }
    const std::vector<std::string> parents = {"",
                                              "adapter.",
                                              "session.",
                                              "session.self.",
                                              "service.",
                                              "io.",
                                              "io.now_signal.",
                                              "drive.",
                                              "digest.",
                                              "hooks.Stop.",
                                              "shell.",
                                              "shell.tunnel.",
                                              "update.",
                                              "update.post.",
                                              "env.B.",
                                              "inject.",
                                              "tunnel.",
                                              "shell.capabilities.b."};
    for (std::size_t i = pick(4); i > 0; --i)
        bs.push_back({bs.size(),
                      {fmt::format("[{}worker_{}]", parents[pick(parents.size())], ++sown),
                       fmt::format("any = {}", odd_values[pick(odd_values.size())])}});

    std::shuffle(bs.begin(), bs.end(), rng);
    // the hint entries go back into the places they took, in their first order
    std::vector<std::size_t> slots;
    std::vector<Block> hints;
    for (std::size_t i = 0; i < bs.size(); ++i)
        if (bs[i].lines[0] == "[[hints]]") {
            slots.push_back(i);
            hints.push_back(bs[i]);
        }
    std::sort(hints.begin(), hints.end(), [](const Block& x, const Block& y) { return x.order < y.order; });
    for (std::size_t k = 0; k < slots.size(); ++k)
        bs[slots[k]] = hints[k];

    std::string out;
    for (const auto& b : bs) {
        for (const auto& line : b.lines)
            out += line + "\n";
        out += "\n";
    }
    return out;
}

TEST(SectionReaders, KeyOrderAndUndeclaredKeysDoNotChangeTheRecord) {
    const std::string canonical = join(blocks);
    const auto want = read_document(canonical, read_sections);
    ASSERT_TRUE(want) << want.error().text();
    const auto from_tree = read_tree(canonical);
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    ASSERT_EQ(*from_tree, *want);
    // the corpus reaches every section, with no field left at its default
    ASSERT_TRUE(want->adapter && want->session && want->identity && want->service && want->history &&
                want->digest && want->io && want->io->now_signal && want->drive);
    ASSERT_EQ(want->hooks.size(), 3u);
    ASSERT_EQ(want->hints.size(), 3u);
    ASSERT_EQ(session_roles(*want->session).size(), 6u);
    ASSERT_TRUE(want->shell && want->update && want->update->post && want->inject && want->sensory &&
                want->tunnel && want->post);
    ASSERT_EQ(want->env.size(), 2u);
    ASSERT_EQ(want->shell->capabilities.size(), 2u);
    ASSERT_TRUE(want->shell->tunnel.protocol && !want->shell->drive.types.empty() &&
                !want->shell->sensory.types.empty());

    std::mt19937 rng(20261217);
    for (int i = 0; i < 300; ++i) {
        const std::string text = variant_of(rng);
        SCOPED_TRACE(text);
        const auto doc = read_document(text, read_sections);
        ASSERT_TRUE(doc) << doc.error().text();
        EXPECT_EQ(*doc, *want);
        const auto tree = read_tree(text);
        ASSERT_TRUE(tree) << tree.error().text();
        EXPECT_EQ(*tree, *want);
    }
}

TEST(SectionReaders, MutatedManifestsReadOrFailCleanly) {
    const std::string canonical = join(blocks);
    const std::vector<std::string> tokens = {"\"",
                                             "[",
                                             "]",
                                             "{",
                                             "}",
                                             "=",
                                             ",",
                                             "\n",
                                             ".",
                                             "#",
                                             "-1",
                                             "0",
                                             "9223372036854775807",
                                             "1979-05-27",
                                             "[]",
                                             "{}",
                                             "true",
                                             "\"x\"",
                                             "[[hints]]\n",
                                             "[session.self]\n",
                                             "'",
                                             "\\",
                                             "\xc3\xa9",
                                             "\x1b"};
    std::mt19937 rng(17122026);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    int both_read = 0, both_failed = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = canonical;
        for (std::size_t m = 1 + pick(4); m > 0; --m) {
            const std::size_t at = pick(text.size() + 1);
            switch (pick(4)) {
                case 0:
                    text.erase(at, 1 + pick(8));
                    break;
                case 1:
                    text.insert(at, tokens[pick(tokens.size())]);
                    break;
                case 2:
                    if (at < text.size()) text[at] = static_cast<char>(pick(128));
                    break;
                default: {  // repeat a stretch of the text elsewhere
                    const std::string stretch = text.substr(pick(text.size()), 1 + pick(40));
                    text.insert(at, stretch);
                }
            }
        }
        SCOPED_TRACE(text);
        const auto doc = read_document(text, read_sections);
        const auto tree = read_tree(text);
        for (const auto* got : {&doc, &tree}) {
            if (*got) continue;
            const TomlError& e = got->error();
            EXPECT_FALSE(e.message.empty());
            const std::string rendered = e.text();
            EXPECT_EQ(rendered.find('\x1b'), std::string::npos) << "a control character reached the report";
            if (e.position) {
                EXPECT_GE(e.position->line, 1u);
                EXPECT_LE(e.position->line, std::count(text.begin(), text.end(), '\n') + 1);
                EXPECT_GE(e.position->column, 1u);
            }
        }
        // the parser refuses on both roads alike; the readers may differ only
        // in which fault they tell or whether they fault, never in the record
        if (doc && tree) {
            EXPECT_EQ(*doc, *tree);
            ++both_read;
        } else if (!doc && !tree) {
            ++both_failed;
        }
    }
    // the mutations reach both outcomes, not just the parser's refusals
    EXPECT_GT(both_read, 100);
    EXPECT_GT(both_failed, 100);
}

}  // namespace

}  // namespace vyn::runtime::manifest
