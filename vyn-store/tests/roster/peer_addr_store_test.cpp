// Peer addresses: the id invariant and its reject line, lookup against get,
// suspicion, the sorted file form, and saves that happen only on a change.
#include "vyn/store/roster/peer_addr_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "store_test_support.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::slurp;
using testing::TempDir;

// Two calls with the same id give equal values, since the port defaults to 1; addr("n1", 2)
// differs from addr("n1") in its port alone.
PeerAddress addr(std::string id, int port = 1) {
    return PeerAddress{{"id", std::move(id)}, {"port", port}};
}

// The file's inode and content: a save replaces the file, so even a rewrite
// of the same bytes shows as a new inode.
std::pair<ino_t, std::string> identity_of(const Path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return {st.st_ino, slurp(file)};
}

// Every case offers the key "node-a" an address whose id is not the string "node-a". The in-memory
// call and the file call must print the same line; they differ in how they report the refusal.
TEST(PeerAddrRecord, RefusesAnAddressThatNamesAnotherNode) {
    // line is the complete stderr output, newline included. A string id prints as Some(...) with
    // quotes, backslashes and control characters escaped; a missing id, a numeric id and an
    // address that is not an object all print as None.
    struct Case {
        PeerAddress address;
        std::string line;
    } cases[] = {
        {addr("other"),
         "PEERADDR_INVARIANT_REJECT:node-a: refused a mapping whose address.id is Some(\"other\") (outer key "
         "must "
         "equal address.id)\n"},
        {PeerAddress{{"port", 1}},
         "PEERADDR_INVARIANT_REJECT:node-a: refused a mapping whose address.id is None (outer key must equal "
         "address.id)\n"},
        {PeerAddress{{"id", 7}},
         "PEERADDR_INVARIANT_REJECT:node-a: refused a mapping whose address.id is None (outer key must equal "
         "address.id)\n"},
        {PeerAddress("node-a"),
         "PEERADDR_INVARIANT_REJECT:node-a: refused a mapping whose address.id is None (outer key must equal "
         "address.id)\n"},
        {addr("q\"u\\o\n\x1b"),
         "PEERADDR_INVARIANT_REJECT:node-a: refused a mapping whose address.id is "
         "Some(\"q\\\"u\\\\o\\n\\u{1b}\") "
         "(outer key must equal address.id)\n"},
    };
    TempDir tmp;
    const Path file = tmp / "peer-addrs.json";
    // Starting from a valid entry makes a wrongly accepted address show up as a changed store and
    // a changed file, not only as a wrong return value.
    PeerAddrStore seeded;
    seeded.addrs.emplace("node-a", addr("node-a"));
    ASSERT_TRUE(peer_addr_store_save_at(seeded, file));
    const auto before = identity_of(file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.dump());
        // A fresh copy for each case, so that one case cannot alter what the next one starts from.
        PeerAddrStore store = seeded;
        ::testing::internal::CaptureStderr();
        // False here means that the store did not change.
        EXPECT_FALSE(peer_addr_record(store, "node-a", c.address));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(store, seeded);

        ::testing::internal::CaptureStderr();
        // The file call succeeds even though nothing was recorded: a refused address is not an
        // error of the file, so callers cannot take success as proof that the address was stored.
        EXPECT_TRUE(peer_addr_record_at(file, "node-a", c.address));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(identity_of(file), before) << "the file is untouched";
    }
}

// One file goes through record, repeat, mark, repeated mark, lift and replace. Each step starts
// from the state the previous one left, so their order matters.
TEST(PeerAddrRecord, AnUnchangedAddressRewritesOnlyToLiftASuspicion) {
    TempDir tmp;
    // Nothing here creates the identity directory, so the first record has to do it.
    const Path file = tmp / "identity" / "peer-addrs.json";
    ASSERT_TRUE(peer_addr_record_at(file, "n1", addr("n1")));
    EXPECT_EQ(mode_of(file), 0600u);
    auto first = identity_of(file);

    ASSERT_TRUE(peer_addr_record_at(file, "n1", addr("n1")));
    EXPECT_EQ(identity_of(file), first) << "same address, not suspect: not rewritten";
    // Member order does not make a value differ.
    ASSERT_TRUE(peer_addr_record_at(file, "n1", PeerAddress{{"port", 1}, {"id", "n1"}}));
    EXPECT_EQ(identity_of(file), first);

    // Marking adds the id to the file's content, so the comparison with first differs in content
    // as well as in inode.
    ASSERT_TRUE(peer_addr_mark_suspect_at(file, "n1"));
    EXPECT_TRUE(peer_addr_is_suspect(peer_addr_store_read(file), "n1"));
    auto suspect = identity_of(file);
    EXPECT_NE(suspect, first);
    ASSERT_TRUE(peer_addr_mark_suspect_at(file, "n1"));
    EXPECT_EQ(identity_of(file), suspect) << "a second mark changes nothing";
    // An id without an address is no failure: the call succeeds and leaves the file as it was.
    ASSERT_TRUE(peer_addr_mark_suspect_at(file, "unknown"));
    EXPECT_EQ(identity_of(file), suspect) << "no address, no mark";

    // The address equals the stored one, yet this call must write, because the mark is part of the
    // stored state and has to go.
    ASSERT_TRUE(peer_addr_record_at(file, "n1", addr("n1")));
    EXPECT_NE(identity_of(file), suspect) << "recording again lifts the suspicion";
    EXPECT_FALSE(peer_addr_is_suspect(peer_addr_store_read(file), "n1"));

    // Only the port changes, from 1 to 2, which is enough to count as a new address.
    ASSERT_TRUE(peer_addr_record_at(file, "n1", addr("n1", 2)));
    EXPECT_EQ(peer_addr_get(peer_addr_store_read(file), "n1"), addr("n1", 2))
        << "a new address replaces the old";
}

// The in-memory calls return whether they changed the store, not whether they succeeded. Lookup
// applies the suspicion and id checks, while get returns whatever is stored under the key.
TEST(PeerAddrStore, LookupGetSuspectAndForget) {
    PeerAddrStore store;
    EXPECT_TRUE(peer_addr_record(store, "n1", addr("n1")));
    EXPECT_FALSE(peer_addr_record(store, "n1", addr("n1")));
    EXPECT_EQ(peer_addrs_lookup(store, "n1"), addr("n1"));
    // n2 has no address, so the mark is refused and the suspect set stays empty.
    EXPECT_FALSE(peer_addr_mark_suspect(store, "n2"));
    EXPECT_TRUE(store.suspect.empty());
    EXPECT_TRUE(peer_addr_mark_suspect(store, "n1"));
    EXPECT_FALSE(peer_addr_mark_suspect(store, "n1"));
    EXPECT_EQ(peer_addrs_lookup(store, "n1"), std::nullopt) << "a suspect address is not handed out";
    EXPECT_EQ(peer_addr_get(store, "n1"), addr("n1"));
    // True although the address is the same: lifting the mark counts as a change, and lookup hands
    // the address out again.
    EXPECT_TRUE(peer_addr_record(store, "n1", addr("n1")));
    EXPECT_EQ(peer_addrs_lookup(store, "n1"), addr("n1"));

    // Values written by other means break the invariant: get returns them, lookup does not.
    store.addrs["n3"] = addr("someone-else");
    // A stored null differs from no entry: get returns a value holding JSON null for n4, but
    // nullopt for n5, which was never stored.
    store.addrs["n4"] = nullptr;
    EXPECT_EQ(peer_addrs_lookup(store, "n3"), std::nullopt);
    EXPECT_EQ(peer_addr_get(store, "n3"), addr("someone-else"));
    EXPECT_EQ(peer_addrs_lookup(store, "n4"), std::nullopt);
    EXPECT_EQ(peer_addr_get(store, "n4"), PeerAddress(nullptr));
    EXPECT_EQ(peer_addr_get(store, "n5"), std::nullopt);
    // An id is read from an object's "id" member only; an array holding the same string has none.
    EXPECT_EQ(peer_addr_json_id(addr("x")), "x");
    EXPECT_EQ(peer_addr_json_id(PeerAddress::array({"x"})), std::nullopt);

    // Marking needs an entry under the key, not a valid one: n3 can be marked although its address
    // names "someone-else". Forgetting then removes the address and the mark together, so a second
    // call finds nothing.
    EXPECT_TRUE(peer_addr_mark_suspect(store, "n3"));
    EXPECT_TRUE(peer_addr_forget(store, "n3"));
    EXPECT_FALSE(peer_addr_is_suspect(store, "n3"));
    EXPECT_FALSE(peer_addr_forget(store, "n3"));
    store.suspect.insert("n9");  // a suspect without an address
    // The result tells whether an address was removed, so it is false here, yet the lone mark is
    // dropped all the same.
    EXPECT_FALSE(peer_addr_forget(store, "n9"));
    EXPECT_FALSE(peer_addr_is_suspect(store, "n9"));
}

TEST(PeerAddrFile, SortedFormAndReadingRules) {
    PeerAddrStore store;
    store.addrs.emplace("zeta", addr("zeta"));
    // Inserted after zeta but written before it: node ids are sorted, while the members inside an
    // address keep the order given, here id, b, a.
    store.addrs.emplace("alpha", PeerAddress{{"id", "alpha"}, {"b", 1}, {"a", 2}});
    EXPECT_EQ(peer_addr_store_text(store),
              "{\n  \"addrs\": {\n    \"alpha\": {\n      \"id\": \"alpha\",\n      \"b\": 1,\n      \"a\": "
              "2\n    },\n"
              "    \"zeta\": {\n      \"id\": \"zeta\",\n      \"port\": 1\n    }\n  }\n}");
    // The suspects are sorted too, and their key appears only when there are some.
    store.suspect = {"zeta", "alpha"};
    EXPECT_TRUE(peer_addr_store_text(store).ends_with(
        "  },\n  \"suspect\": [\n    \"alpha\",\n    \"zeta\"\n  ]\n}"));
    // An empty store still writes "addrs" but leaves "suspect" out.
    EXPECT_EQ(peer_addr_store_text(PeerAddrStore{}), "{\n  \"addrs\": {}\n}");

    // store is what the text must parse to. An engaged but empty store means valid text without
    // entries; nullopt means that parsing must fail.
    struct Case {
        const char* name;
        std::string text;
        std::optional<PeerAddrStore> store;  // none: unreadable, loads empty
    } cases[] = {
        {"empty object", "{}", PeerAddrStore{}},
        {"empty addrs", R"({"addrs":{}})", PeerAddrStore{}},
        {"a null address", R"({"addrs":{"n":null}})", PeerAddrStore{{{"n", nullptr}}, {}}},
        {"a suspect twice", R"({"addrs":{},"suspect":["x","x"]})", PeerAddrStore{{}, {"x"}}},
        {"a node id twice keeps the later", R"({"addrs":{"n":1,"n":2}})", PeerAddrStore{{{"n", 2}}, {}}},
        {"unknown top-level keys", R"({"addrs":{},"v":[1]})", PeerAddrStore{}},
        {"the array form", R"([{"n":1},["n"]])", PeerAddrStore{{{"n", 1}}, {"n"}}},
        {"the array form, later value wins", R"([{"n":1,"n":3}])", PeerAddrStore{{{"n", 3}}, {}}},
        {"addrs null", R"({"addrs":null})", std::nullopt},
        {"suspect null", R"({"suspect":null})", std::nullopt},
        {"a suspect not a string", R"({"suspect":[1]})", std::nullopt},
        {"addrs an array", R"({"addrs":[]})", std::nullopt},
        {"a repeated top-level key", R"({"addrs":{},"addrs":{}})", std::nullopt},
        {"trailing bytes", "{} {}", std::nullopt},
        {"all NUL", std::string(3, '\0'), std::nullopt},
        {"empty", "", std::nullopt},
        {"an array of three", R"([{},[],1])", std::nullopt},
    };
    TempDir tmp;
    const Path file = tmp / "peer-addrs.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = peer_addr_store_parse(c.text);
        // The parse result becomes an optional so that a failure compares equal to nullopt; the
        // error text itself is not compared.
        EXPECT_EQ(parsed ? std::optional<PeerAddrStore>(*parsed) : std::nullopt, c.store);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the read below opens the file.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        // Reading hides the difference that parsing reports: a bad file and an empty one both come
        // back as an empty store.
        EXPECT_EQ(peer_addr_store_read(file), c.store.value_or(PeerAddrStore{}));
    }

    // A suspect without an address stays and is written back.
    std::ofstream(file, std::ios::trunc) << R"({"suspect":["ghost"]})";
    ASSERT_TRUE(peer_addr_record_at(file, "n", addr("n")));
    EXPECT_EQ(peer_addr_store_read(file).suspect, std::set<std::string>{"ghost"});
}

// Reading gives an empty store for a damaged file, so a writer that built on that result would
// wipe the entries still in it. Both record and save must therefore refuse.
TEST(PeerAddrFile, AFileThatDoesNotReadIsNeverReplaced) {
    TempDir tmp;
    const Path file = tmp / "peer-addrs.json";
    // The entry for n is well formed and only "suspect" is wrong, which is enough to make the
    // whole file unreadable.
    const std::string damaged = R"({"addrs":{"n":{"id":"n"}},"suspect":7})";
    std::ofstream(file, std::ios::binary) << damaged;
    EXPECT_EQ(peer_addr_store_read(file), PeerAddrStore{});
    auto refused = peer_addr_record_at(file, "m", addr("m"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find(file.string()), std::string::npos) << refused.error().text();
    // A plain save is refused as well, although it needs nothing from the old content.
    EXPECT_FALSE(peer_addr_store_save_at(PeerAddrStore{}, file));
    EXPECT_EQ(slurp(file), damaged);

    // A file that holds nothing is replaced.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8, '\0');
    // NUL bytes alone fail to parse too, but they hold no data to lose, so recording goes ahead
    // from an empty store.
    ASSERT_TRUE(peer_addr_record_at(file, "m", addr("m")));
    EXPECT_EQ(peer_addrs_lookup(peer_addr_store_read(file), "m"), addr("m"));

    testing::EnvGuard env;
    env.set("VYN_HOME", tmp.path().string());
    EXPECT_EQ(*peer_addrs_json_path(), tmp / "identity" / "peer-addrs.json");
    // The file written above lies directly in the temporary directory, not under identity, so
    // loading through the home finds no addresses.
    EXPECT_EQ(peer_addr_store_load(), PeerAddrStore{});
}

// Two processes recording addresses at once each keep theirs.
TEST(PeerAddrFile, ConcurrentRecordsAreNeverLost) {
    TempDir tmp;
    const Path file = tmp / "peer-addrs.json";
    constexpr int children = 6;
    constexpr int per_child = 10;
    auto kids = testing::fork_children(children, [&](int c) {
        for (int i = 0; i < per_child; ++i) {
            // Ids never collide between children, because per_child is below 100: child 2 records
            // n200 to n209.
            const std::string id = "n" + std::to_string(c * 100 + i);
            if (!peer_addr_record_at(file, id, addr(id))) return false;
        }
        return true;
    });
    testing::expect_children_succeed(kids);
    // All 60 ids must be there. If two processes read the same state and each wrote its own
    // version back, the later write would drop the earlier id and the count would fall short.
    EXPECT_EQ(peer_addr_store_read(file).addrs.size(), std::size_t{children * per_child});
}

}  // namespace
}  // namespace vyn::store
