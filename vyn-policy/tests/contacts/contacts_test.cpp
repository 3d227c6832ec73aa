/*
 * Pins down the contact ledger: how a sighting changes the rows, how rows are written and read as
 * JSON, and what contact_record leaves on disk. The first tests work on ledgers in memory, the one
 * on the file form goes through render and parse, and the rest use temporary folders and compare
 * what contact_ledger_load returns after a record or a save. The time is passed in as
 * milliseconds, so ages and the rewrite quantum are exact and no test has to wait.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "../trust_test_support.hpp"
#include "vyn/policy/contacts/contacts.hpp"

namespace vyn::policy::contacts::contacts_test {
namespace {

using test_support::TempDir;
constexpr auto In = ContactDirection::Inbound;
constexpr auto Out = ContactDirection::Outbound;
// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kDay = 86'400'000;

TEST(ContactLedger, TouchRefreshesPrunesAndKeepsDirectionsApart) {
    ContactLedger l;
    contact_ledger_touch(l, Out, "bob", "n1", 100);
    contact_ledger_touch(l, In, "bob", "n1", 200);
    contact_ledger_touch(l, Out, "carol", "n2", 300);
    contact_ledger_touch(l, Out, "bob", "n1", 400);  // refreshed in place
    // Direction, endpoint and node together identify a row, so bob has one row in each direction.
    // The touch at 400 changes the stamp of the first row and leaves it in place, although it is
    // now the newest.
    EXPECT_EQ(l.rows, (std::vector<ContactRow>{
                          {Out, "bob", "n1", 400}, {In, "bob", "n1", 200}, {Out, "carol", "n2", 300}}));

    // 14 days old stays; one millisecond more goes; a future stamp stays.
    ContactLedger aged{{{In, "old", "n", 0}, {In, "edge", "n", 1}, {In, "future", "n", 99 * kDay}}};
    // At 14 days plus 1 ms, "old" with stamp 0 is 1 ms over the limit and "edge" with stamp 1 is
    // exactly on it. Stamps are unsigned, so a plain now minus stamp would wrap to a huge age for
    // the future row and drop it.
    contact_ledger_touch(aged, In, "new", "n", 14 * kDay + 1);
    EXPECT_EQ(aged.rows,
              (std::vector<ContactRow>{
                  {In, "edge", "n", 1}, {In, "future", "n", 99 * kDay}, {In, "new", "n", 14 * kDay + 1}}));
    // Reading applies the same limit without a touch: "a" is 14 days and 5 ms old and is left out,
    // "b" is 5 ms short of 14 days and stays.
    auto recent =
        contact_ledger_recent(ContactLedger{{{In, "a", "n", 0}, {In, "b", "n", 10}}}, 14 * kDay + 5);
    EXPECT_EQ(recent, (std::vector<ContactRow>{{In, "b", "n", 10}}));
}

TEST(ContactLedger, The513thTripleDropsTheFirstOfTheOldest) {
    ContactLedger l;
    // e0 and e1 get stamp 5, e2 gets 12 and so on up to e511 with 521. At time 1000 none of them
    // is near the age limit, so just the cap of 512 can remove a row.
    for (int i = 0; i < 512; ++i)
        l.rows.push_back({In, "e" + std::to_string(i), "n", i < 2 ? 5u : 10u + i});
    contact_ledger_touch(l, Out, "late", "n", 1000);
    ASSERT_EQ(l.rows.size(), 512u);
    // e0 and e1 share the smallest stamp; only the first of them goes.
    EXPECT_EQ(l.rows.front(), (ContactRow{In, "e1", "n", 5}));
    EXPECT_EQ(l.rows.back(), (ContactRow{Out, "late", "n", 1000}));
}

TEST(ContactLedger, FileFormAndWhatMakesItUnreadable) {
    ContactLedger one{{{Out, "bob", "n1", 7}}};
    EXPECT_EQ(contact_ledger_render(one),
              R"({"rows":[{"direction":"outbound","endpoint":"bob","node":"n1","last_seen_ms":7}]})");
    EXPECT_EQ(contact_ledger_parse(contact_ledger_render(one)), one);
    // Texts that need escaping read back as written; bytes that are not UTF-8 as U+FFFD.
    ContactLedger odd{{{In, "q\"b\\s\x01\x1f\n\t\x7f \xc3\xa9", "n\xff", 1}}};
    // Control characters below 0x20 are escaped, while 0x7f and valid UTF-8 are written as they
    // are. The lone 0xff cannot be written and becomes U+FFFD.
    EXPECT_EQ(contact_ledger_render(odd),
              R"({"rows":[{"direction":"inbound","endpoint":"q\"b\\s\u0001\u001f\n\t)"
              "\x7f \xc3\xa9\",\"node\":\"n\xef\xbf\xbd\",\"last_seen_ms\":1}]}");
    // That replacement loses the original byte, so the expected row is changed to what the file
    // now holds before the two are compared.
    odd.rows[0].node = "n\xef\xbf\xbd";
    EXPECT_EQ(contact_ledger_parse(contact_ledger_render(odd)), odd);
    EXPECT_EQ(contact_ledger_parse("{}"), ContactLedger{});
    EXPECT_EQ(contact_ledger_parse(R"({"x":1,"rows":[{"direction":"inbound","endpoint":"a","node":"b",)"
                                   R"("last_seen_ms":1,"extra":true}]})"),
              (ContactLedger{{{In, "a", "b", 1}}}));
    // In turn: empty text, a document that is not an object, rows that are not an array, a missing
    // node, an unknown direction, a negative stamp and a repeated "rows" key. One bad row refuses
    // the whole text.
    for (const char* bad :
         {"", "[]", R"({"rows":{}})", R"({"rows":[{"direction":"inbound","endpoint":"a","last_seen_ms":1}]})",
          R"({"rows":[{"direction":"sideways","endpoint":"a","node":"b","last_seen_ms":1}]})",
          R"({"rows":[{"direction":"inbound","endpoint":"a","node":"b","last_seen_ms":-1}]})",
          R"({"rows":[],"rows":[]})"})
        EXPECT_FALSE(contact_ledger_parse(bad)) << bad;
}

TEST(ContactLedger, ADamagedFileReadsEmptyAndTheNextRecordReplacesIt) {
    // "{}" is a readable ledger with no rows; the other three cannot be parsed. The outcome must
    // be the same for all four.
    for (const char* text : {"", "{}", R"({"rows":[{"direction":"inbound","endpoint":"a"}]})", "garbage"}) {
        TempDir home;
        auto file = contacts_path_in(home.path);
        std::filesystem::create_directories(file.parent_path());
        { std::ofstream(file) << text; }
        EXPECT_EQ(contact_ledger_load(home.path), ContactLedger{}) << text;
        contact_record(home.path, In, "bob", "n1", 42);
        // Exactly one row: nothing of the old content is kept, not even from the text whose row
        // was incomplete.
        EXPECT_EQ(contact_ledger_load(home.path), (ContactLedger{{{In, "bob", "n1", 42}}})) << text;
        // The test made the file with default permissions, so the record must leave it readable
        // and writable by its owner alone.
        EXPECT_EQ(testing::mode_of(file) & 0777, 0600u);
    }
    TempDir missing;
    EXPECT_EQ(contact_ledger_load(missing.path), ContactLedger{});
    // Nothing was created under this folder beforehand, so recording has to make the ledger's
    // folder as well as the file.
    contact_record(missing.path, Out, "bob", "n1", 1);
    EXPECT_EQ(contact_ledger_load(missing.path).rows.size(), 1u);
}

// A row seen again within the quantum keeps its stamp; past the quantum, or
// for another row, the ledger is written again.
TEST(ContactLedger, ARowSeenAgainWithinTheQuantumIsNotRewritten) {
    TempDir home;
    const std::uint64_t t = 1'000'000;
    contact_record(home.path, Out, "bob", "n1", t);
    struct Case {
        std::uint64_t at;
        std::string endpoint;
        ContactLedger want;
    };
    // The cases run in order on one file, each starting from what the last one left. The quantum
    // is counted from the stored stamp: one millisecond short of it nothing changes, exactly at it
    // the stamp moves.
    const std::vector<Case> cases{
        {t + contact_touch_quantum_ms - 1, "bob", {{{Out, "bob", "n1", t}}}},
        {t + contact_touch_quantum_ms, "bob", {{{Out, "bob", "n1", t + contact_touch_quantum_ms}}}},
        {t + contact_touch_quantum_ms + 1, "carol",
         {{{Out, "bob", "n1", t + contact_touch_quantum_ms}, {Out, "carol", "n1", t + contact_touch_quantum_ms + 1}}}},
    };
    for (const auto& c : cases) {
        contact_record(home.path, Out, c.endpoint, "n1", c.at);
        EXPECT_EQ(contact_ledger_load(home.path), c.want) << c.at;
    }
    // Bob's stored stamp is t plus one quantum, so these sightings are 2 and 3 ms old and change
    // nothing, although carol's row was written in between.
    contact_record(home.path, Out, "bob", "n1", t + contact_touch_quantum_ms + 2);
    contact_record(home.path, Out, "bob", "n1", t + contact_touch_quantum_ms + 3);
    EXPECT_EQ(contact_ledger_load(home.path).rows[0].last_seen_ms, t + contact_touch_quantum_ms);
}

// The look that spares a write reads the ledger as it is now: once a save by
// someone else has dropped the row, the next sighting within the quantum
// writes it back, though the ledger read before had it fresh.
TEST(ContactLedger, ARowDroppedByAnotherSaveIsWrittenAgain) {
    TempDir home;
    const std::uint64_t t = 5'000'000;
    const ContactLedger with_bob{{{In, "bob", "n1", t}}};
    // The other save leaves either nothing or a different row; bob must come back beside whatever
    // is there.
    for (const auto& other : {ContactLedger{}, ContactLedger{{{In, "carol", "n2", t}}}}) {
        ASSERT_TRUE(contact_ledger_save(home.path, with_bob));
        contact_record(home.path, In, "bob", "n1", t + 1);  // fresh: nothing to write
        ASSERT_EQ(contact_ledger_load(home.path), with_bob);
        ASSERT_TRUE(contact_ledger_save(home.path, other));
        contact_record(home.path, In, "bob", "n1", t + 2);
        auto rows = contact_ledger_load(home.path).rows;
        EXPECT_EQ(rows.size(), other.rows.size() + 1);
        EXPECT_TRUE(std::ranges::any_of(rows, [](const ContactRow& r) { return r.endpoint == "bob"; }));
    }
}

TEST(ContactLedger, ProcessesRecordingAtOnceKeepEveryRow) {
    TempDir home;
    // Four processes with 15 names each give 60 distinct rows. Two writers that load the same
    // ledger and save in turn would lose rows, so load and save must be one step across processes;
    // a lock within one process would not be enough.
    constexpr int procs = 4, each = 15;
    testing::expect_children_succeed(testing::fork_children(procs, [&](int c) {
        for (int i = 0; i < each; ++i)
            contact_record(home.path, In, "e" + std::to_string(c) + "-" + std::to_string(i), "n", 1000 + i);
        return true;
    }));
    EXPECT_EQ(contact_ledger_load(home.path).rows.size(), static_cast<std::size_t>(procs * each));
}

}  // namespace
}  // namespace vyn::policy::contacts::contacts_test
