// The seal intake: which records are admitted, what each store keeps, and the
// saves of one batch (only after an insert, never over a damaged file).
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/net/xnode/seal_intake.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net::xnode::seal_intake_test {
namespace {

using Kind = SealIntakeOutcome::Kind;
// Eight distinct characters followed by filler, 64 in all. Enrollment records in these tests name
// a node by its first eight characters, so "12345678" stands for this sender and "cccccccc" for
// the node below.
const std::string sender = "12345678" + std::string(56, 'a');
const std::string gone = std::string(64, 'c');

// Token, minter and time are what the tests vary, and the other fields are fixed. Two seals with
// the same token and minter can therefore differ in their time alone, which is how a conflict is
// made.
store::SealRecord seal(std::string token, std::string minter, std::uint64_t at = 7) {
    return store::SealRecord{std::move(token), std::string(64, '0'), std::move(minter), at, "totp", std::nullopt};
}
sealmsg::SealWireRecord seal_line(std::string token, std::string minter, std::uint64_t at = 7) {
    return sealmsg::Seal{seal(std::move(token), std::move(minter), at)};
}
// Takes the node in its eight-character form, not the full id the batch arrives under.
sealmsg::SealWireRecord enrollment_line(std::string node, std::string subnet, std::uint64_t at = 1) {
    return sealmsg::SealEnrollment{store::EnrollmentRecord{"ab", std::move(node), std::move(subnet), at, "k"}};
}

// The local node holds "lab" and "other". The sender is a member of "lab" but not of "other",
// which gives a case where the subnet is held and the sender is still refused.
SubnetMemberContext context() {
    SubnetMemberContext c;
    c.subnets = {"lab", "other"};
    c.roster.members.push_back(store::RosterEntry{sender, "lab", "a", "m", std::nullopt, "1", 0});
    // Listed under "ghost" too, a subnet this node does not hold.
    c.roster.members.push_back(store::RosterEntry{sender, "ghost", "a", "m", std::nullopt, "1", 0});
    c.roster.members.push_back(store::RosterEntry{gone, "lab", "c", "m", std::nullopt, "1", 0});
    // This node keeps its member entry and has a tombstone for the same subnet as well. The intake
    // must treat it as no member, so finding an entry in the roster is not enough.
    c.roster.tombstones.push_back(store::Tombstone{gone, "lab", "2"});
    return c;
}

// Runs single records through the checks, one expected verdict for each. A refused record must
// leave both stores empty.
TEST(SealIntake, AdmitsByTheRecordsSubnetAndTheSendersMembership) {
    const auto ctx = context();
    struct Case {
        const char* what;
        sealmsg::SealWireRecord record;
        std::string from;
        Kind kind;
    };
    // The form a seal's minter takes: subnet, colon, name, at sign, node id. The subnet a seal is
    // judged by comes out of this string.
    const std::string lab_minter = "lab:ann@" + sender;
    // Some rows would pass if one check were missing. "lab:" starts with a held subnet but does
    // not parse, so it counts as having none. The "ghost" rows come from a listed member of that
    // subnet and fail because this node does not hold it. In the last row subnet and membership
    // are both in order, and the record is refused because "cccccccc" is not the start of the
    // sender's id.
    const Case cases[] = {
        {"seal of lab", seal_line("2222222222", lab_minter), sender, Kind::SealApplied},
        {"minter without a subnet", seal_line("3333333333", "ann@" + sender), sender, Kind::NoSubnet},
        {"minter that does not parse", seal_line("4444444444", "lab:"), sender, Kind::NoSubnet},
        {"subnet not ours", seal_line("5555555555", "ghost:ann@" + sender), sender, Kind::NotOurSubnet},
        {"sender not in the roster", seal_line("6666666666", "other:ann@" + sender), sender, Kind::SenderNotMember},
        {"tombstoned sender", seal_line("7777777777", lab_minter), gone, Kind::SenderNotMember},
        {"enrollment of the sender", enrollment_line("12345678", "lab"), sender, Kind::EnrollmentApplied},
        {"enrollment with no subnet", enrollment_line("12345678", ""), sender, Kind::NoSubnet},
        {"enrollment of a foreign subnet", enrollment_line("12345678", "ghost"), sender, Kind::NotOurSubnet},
        {"enrollment from a tombstoned node", enrollment_line("cccccccc", "lab"), gone, Kind::SenderNotMember},
        {"enrollment for another node", enrollment_line("cccccccc", "lab"), sender, Kind::NotSendersEnrollment},
    };
    for (const auto& c : cases) {
        // New stores for each row, so the count below belongs to that row's record.
        store::SealStore seals;
        store::EnrollStore enrollments;
        const auto out = seal_record_apply(seals, enrollments, c.from, c.record, ctx);
        EXPECT_EQ(out.kind, c.kind) << c.what;
        // An applied record must be found once across the two stores, and a refused one in
        // neither.
        EXPECT_EQ(seals.records.size() + enrollments.records.size(), out.applied() ? 1u : 0u) << c.what;
    }
}

TEST(SealIntake, ABatchSeesItsOwnEarlierInserts) {
    store::SealStore seals;
    store::EnrollStore enrollments;
    const std::string minter = "lab:ann@" + sender;
    const std::vector<sealmsg::SealWireRecord> batch{
        seal_line("2222222222", minter), seal_line("2222222222", minter), seal_line("2222222222", minter, 8),
        enrollment_line("12345678", "lab"), enrollment_line("12345678", "lab", 2)};
    // The outcomes come back in the order of the batch, one for each record, which the indexed
    // checks below depend on.
    const auto outcomes = seal_records_apply(seals, enrollments, sender, batch, context());
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(outcomes[0].seal, store::SealInsertOutcome::Inserted);
    EXPECT_EQ(outcomes[1].seal, store::SealInsertOutcome::AlreadyPresent);
    // Same token and minter as the first, but time 8 against 7. The record already held wins and
    // the later one is reported as a conflict.
    EXPECT_EQ(outcomes[2].seal, store::SealInsertOutcome::Conflict);
    EXPECT_EQ(outcomes[3].enrollment, store::EnrollInsertOutcome::Inserted);
    EXPECT_EQ(outcomes[4].enrollment, store::EnrollInsertOutcome::Conflict);
    // applied() says that a record was admitted, not that it was stored: it is also true for the
    // duplicate and for both conflicts.
    for (const auto& o : outcomes) EXPECT_TRUE(o.applied());
    ASSERT_EQ(seals.records.size(), 1u);
    EXPECT_EQ(seals.records[0].minted_at, 7u);  // the first stays
    ASSERT_EQ(enrollments.records.size(), 1u);
    EXPECT_EQ(enrollments.records[0].enrolled_at, 1u);
}

// Works on the files instead of on stores in memory. Each call of apply() names the same two
// paths, so what one batch saved is there for the next.
class SealBatch : public ::testing::Test {
  protected:
    std::filesystem::path seals() const { return store::seals_path_in(home_.path); }
    std::filesystem::path enrollments() const { return store::enrollments_path_in(home_.path); }
    std::expected<SealBatchCount, std::string> apply(std::vector<sealmsg::SealWireRecord> batch) {
        return seal_batch_apply(seals(), enrollments(), batch, sender, context());
    }
    test_support::TempDir home_;
};

TEST_F(SealBatch, SavesAStoreOnlyAfterAnInsertIntoIt) {
    const std::string minter = "lab:ann@" + sender;
    // One seal of a subnet that is not held and one enrollment of another node. Both are dropped,
    // and a batch that inserts nothing must not create either file.
    auto dropped = apply({seal_line("2222222222", "ghost:ann@" + sender), enrollment_line("cccccccc", "lab")});
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(dropped->applied, 0u);
    EXPECT_EQ(dropped->dropped, 2u);
    EXPECT_FALSE(std::filesystem::exists(seals()));
    EXPECT_FALSE(std::filesystem::exists(enrollments()));

    auto first = apply({seal_line("2222222222", minter), seal_line("2222222222", minter)});
    ASSERT_TRUE(first) << first.error();
    // Two applied, one stored: the repeated seal counts as applied though it adds no record.
    EXPECT_EQ(first->applied, 2u);
    EXPECT_EQ(store::seal_store_read(seals()).records.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(enrollments()));  // nothing inserted there

    // The same seal again is identical: the file (rewritten compactly here) is left alone.
    const std::string compact = store::seal_store_format().render(store::seal_store_read(seals())).value();
    std::string one_line;
    // Takes out the layout only, as the values in this record contain no spaces or newlines. The
    // file then means the same but differs from what a save would render, so a rewrite would show
    // in its bytes.
    for (char c : compact)
        if (c != '\n' && c != ' ') one_line += c;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next batch reads it.
    std::ofstream(seals(), std::ios::trunc) << one_line;
    auto again = apply({seal_line("2222222222", minter)});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->applied, 1u);
    std::ifstream in(seals());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), one_line);

    // The first insert into the enrollment store is what brings its file into being.
    auto enrolled = apply({enrollment_line("12345678", "lab")});
    ASSERT_TRUE(enrolled) << enrolled.error();
    EXPECT_EQ(store::enroll_store_load_from(enrollments()).records.size(), 1u);
}

TEST_F(SealBatch, ADamagedEnrollmentFileIsNeverOverwritten) {
    // Opening an output stream creates the file but not the directories above it.
    std::filesystem::create_directories(enrollments().parent_path());
    std::ofstream(enrollments()) << "{ damaged";
    auto out = apply({seal_line("2222222222", "lab:ann@" + sender), enrollment_line("12345678", "lab")});
    // The batch as a whole reports an error even though part of it was kept, so a caller must not
    // take the error to mean that nothing was stored. Sending the same seal again is harmless, as
    // it is then already present.
    ASSERT_FALSE(out);
    // The message starts with the store and the path of the file that could not be saved.
    EXPECT_TRUE(out.error().starts_with("enroll store save: " + enrollments().string())) << out.error();
    std::ifstream in(enrollments());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ damaged");
    // The seal was saved before: it was the first store of the batch.
    EXPECT_EQ(store::seal_store_read(seals()).records.size(), 1u);
}

}  // namespace
}  // namespace vyn::net::xnode::seal_intake_test
