// Subnet seeds and generations: the hex form, creating and joining subnets,
// rotation, adopting a peer's seeds and posture declarations.
#include "vyn/store/subnet/subnet_seeds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "vyn/proto/hex.hpp"

namespace vyn::store {
namespace {

using K = SubnetStoreError::Kind;

// A seed with all bytes set to fill; tests compare by fill value, so seed_of(1) and seed_of(2)
// stand for two unrelated seeds.
SubnetSeed seed_of(std::uint8_t fill) {
    SubnetSeed s;
    s.fill(fill);
    return s;
}

// A seed is 20 bytes, hence 40 digits. Upper case is rejected because the stored form is the
// lower-case one.
bool is_lower_hex40(const std::string& text) {
    return text.size() == 40 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A store with one joined subnet "s" whose seed is seed_of(1). The admin seed is put in as raw hex
// text, bypassing the operations under test.
SubnetStore one(std::uint64_t epoch, std::optional<std::string> admin = std::nullopt) {
    SubnetStore store;
    auto r = subnet_store_add_joined(store, "s", seed_of(1), epoch, std::nullopt, std::nullopt);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(r);
    store.subnets[0].created = "1";  // not the clock: two calls make equal stores
    store.subnets[0].admin_seed_hex = std::move(admin);
    return store;
}

TEST(SubnetSeedText, DecodesFortyDigitsOnly) {
    const SubnetSeed counting = [] {
        SubnetSeed s;
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<std::uint8_t>(i * 13 + 0xa0);
        return s;
    }();
    const std::string lower = proto::hex_encode(counting);
    ASSERT_TRUE(is_lower_hex40(lower));
    std::string upper = lower;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(decode_seed_hex(lower), counting);
    EXPECT_EQ(decode_seed_hex(upper), counting);

    const std::string non_ascii = "\xC3\xA9" + lower.substr(2);  // 40 bytes, one pair is "é"
    ASSERT_EQ(non_ascii.size(), 40u);
    // One digit short, one too many, non-hex letters, a non-ASCII pair, empty, a space in the last
    // pair, and double length. The space matters because common number parsers skip leading blanks
    // and would accept " 0".
    for (const std::string& bad : {lower.substr(1), lower + "0", "zz" + lower.substr(2), non_ascii,
                                   std::string(), lower.substr(0, 38) + " 0", lower + lower})
        EXPECT_EQ(decode_seed_hex(bad), std::nullopt) << bad;
}

TEST(SubnetSeedText, FreshSeedsDiffer) {
    // Two independent random draws; a constant or reseeded generator would make them equal.
    EXPECT_NE(new_subnet_seed(), new_subnet_seed());
}

TEST(SubnetAccessors, DecodeWhatTheRecordHolds) {
    SubnetRecord r;
    r.seed_hex = proto::hex_encode(seed_of(2));
    r.epoch = 5;
    EXPECT_EQ(subnet_record_seed(r), seed_of(2));
    EXPECT_EQ(subnet_record_prev_seed(r), std::nullopt);
    EXPECT_EQ(subnet_record_admin_seed(r), std::nullopt);
    r.prev_seed_hex = proto::hex_encode(seed_of(3));
    r.admin_seed_hex = proto::hex_encode(seed_of(4));
    // The record stores no epoch for the previous seed; the accessor derives it as one below the
    // current epoch, here 5 - 1 = 4.
    EXPECT_EQ(subnet_record_prev_seed(r), (PrevSeed{seed_of(3), 4}));
    EXPECT_EQ(subnet_record_admin_seed(r), seed_of(4));
    // Subtracting 1 from an unsigned 0 would wrap to the largest value, so the accessor must give
    // nothing here even though the previous seed text is valid.
    r.epoch = 0;  // no generation below 0
    EXPECT_EQ(subnet_record_prev_seed(r), std::nullopt);
    r.epoch = 5;
    // "00" is valid hex but one byte long, and "zz" is not hex. Both read as absent, so callers
    // must be ready for a record whose seed does not decode.
    r.seed_hex = "00";
    r.prev_seed_hex = "zz";
    EXPECT_EQ(subnet_record_seed(r), std::nullopt);
    EXPECT_EQ(subnet_record_prev_seed(r), std::nullopt);
}

TEST(SubnetCreate, MakesAFreshRecordOrRefusesWithoutChange) {
    SubnetStore store;
    auto made = subnet_store_create(store, "home", AccessMode::Closed);
    ASSERT_TRUE(made);
    ASSERT_EQ(store.subnets.size(), 1u);
    // The caller gets the record exactly as it was appended to the store.
    EXPECT_EQ(*made, store.subnets.back());
    EXPECT_EQ(made->epoch, 1u);
    EXPECT_TRUE(is_lower_hex40(made->seed_hex));
    ASSERT_TRUE(made->admin_seed_hex && is_lower_hex40(*made->admin_seed_hex));
    // The subnet seed and the admin seed must come from separate draws; sharing one would give
    // every holder of the subnet seed the admin seed too.
    EXPECT_NE(made->seed_hex, *made->admin_seed_hex);
    EXPECT_EQ(made->prev_seed_hex, std::nullopt);
    EXPECT_EQ(made->mode, AccessMode::Closed);
    EXPECT_EQ(made->declared_seen, std::nullopt);
    EXPECT_EQ(made->user, std::nullopt);
    EXPECT_FALSE(made->hide_new_endpoints);
    // The creation time is kept as text made of decimal digits, not as a number.
    EXPECT_TRUE(!made->created.empty() && std::ranges::all_of(made->created, ::isdigit)) << made->created;

    // The name rule comes first: "a:b" is reserved even when a record of that name is there.
    store.subnets.push_back(store.subnets[0]);
    store.subnets.back().name = "a:b";
    // Snapshot for the comparison after both refused calls: a refusal may not leave a partial
    // record behind.
    const SubnetStore before = store;
    struct Case {
        const char* name;
        K kind;
        const char* text;
    };
    for (const Case& c : {Case{"a:b", K::ReservedName, "subnet name may not contain ':' (reserved): a:b"},
                          Case{"home", K::AlreadyExists, "subnet already exists: home"}}) {
        auto created = subnet_store_create(store, c.name, AccessMode::Open);
        ASSERT_FALSE(created) << c.name;
        EXPECT_EQ(created.error().kind, c.kind);
        EXPECT_EQ(created.error().text(), c.text);
        auto joined = subnet_store_add_joined(store, c.name, seed_of(1), 4, std::nullopt, std::nullopt);
        ASSERT_FALSE(joined) << c.name;
        // Creating and joining apply the same name checks, so they must report equal errors for
        // the same name.
        EXPECT_EQ(joined.error(), created.error());
        EXPECT_EQ(store, before);
    }
}

TEST(SubnetJoin, RecordsWhatTheInviterGave) {
    SubnetStore store;
    auto plain = subnet_store_add_joined(store, "j", seed_of(7), 12, std::nullopt, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->seed_hex, proto::hex_encode(seed_of(7)));
    EXPECT_EQ(plain->epoch, 12u);
    // Seed and epoch are taken as given, while an admin seed or posture that was not supplied
    // stays absent instead of getting a default.
    EXPECT_EQ(plain->admin_seed_hex, std::nullopt);
    EXPECT_EQ(plain->mode, std::nullopt);
    auto admin = subnet_store_add_joined(store, "k", seed_of(7), 1, seed_of(8), AccessMode::Open);
    ASSERT_TRUE(admin);
    EXPECT_EQ(subnet_record_admin_seed(*admin), seed_of(8));
    EXPECT_EQ(admin->mode, AccessMode::Open);
    EXPECT_EQ(store.subnets.size(), 2u);
}

TEST(SubnetRotate, RaisesTheGenerationAndKeepsThePreviousSeed) {
    SubnetStore store = one(1, proto::hex_encode(seed_of(9)));
    store.subnets[0].mode = AccessMode::Closed;
    store.subnets[0].user = "u";
    const SubnetRecord original = store.subnets[0];

    // Rotated twice so that the previous seed can be told from the original: epochs go 1, 2, 3,
    // and afterwards prev_seed_hex must be the seed of epoch 2. Just one former seed is kept.
    ASSERT_TRUE(subnet_store_rotate_seed(store, "s", std::nullopt));
    const std::string before_second = store.subnets[0].seed_hex;
    auto second = subnet_store_rotate_seed(store, "s", std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, store.subnets[0]);
    EXPECT_EQ(second->epoch, original.epoch + 2);
    EXPECT_EQ(second->prev_seed_hex, before_second);
    EXPECT_TRUE(is_lower_hex40(second->seed_hex));
    EXPECT_NE(second->seed_hex, before_second);
    EXPECT_EQ(second->admin_seed_hex, original.admin_seed_hex);  // no new admin seed: unchanged
    EXPECT_EQ(second->mode, original.mode);
    EXPECT_EQ(second->user, original.user);
    EXPECT_EQ(second->created, original.created);

    // An admin seed passed to the rotation replaces the stored one in the same step.
    auto with_admin = subnet_store_rotate_seed(store, "s", seed_of(5));
    ASSERT_TRUE(with_admin);
    EXPECT_EQ(subnet_record_admin_seed(*with_admin), seed_of(5));

    // A member without an admin seed can rotate, and the rotation does not invent one for it.
    SubnetStore no_admin = one(4);
    ASSERT_TRUE(subnet_store_rotate_seed(no_admin, "s", std::nullopt));
    EXPECT_EQ(no_admin.subnets[0].admin_seed_hex, std::nullopt);
}

TEST(SubnetRotate, AtTheLargestEpochIsRefusedWhole) {
    // The next epoch would wrap to 0 and look older than the current one, so the rotation is
    // refused. The offered admin seed must not be stored either, which the whole-store comparison
    // checks.
    SubnetStore store = one(std::numeric_limits<std::uint64_t>::max());
    const SubnetStore before = store;
    auto rotated = subnet_store_rotate_seed(store, "s", seed_of(6));
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error().kind, K::EpochExhausted);
    EXPECT_EQ(store, before);
}

TEST(SubnetAdopt, TakesOnlyANewerSeed) {
    SubnetStore store = one(5);
    const std::string former = store.subnets[0].seed_hex;
    for (std::uint64_t epoch : {std::uint64_t{4}, std::uint64_t{5}}) {
        // A result of false is a success that changed nothing, as opposed to an error. An equal
        // epoch is not newer, so a different seed at epoch 5 is ignored.
        EXPECT_EQ(subnet_store_adopt_seed(store, "s", seed_of(2), epoch), false) << epoch;
        EXPECT_EQ(store, one(5));
    }
    EXPECT_EQ(subnet_store_adopt_seed(store, "s", seed_of(2), 8), true);
    EXPECT_EQ(subnet_record_seed(store.subnets[0]), seed_of(2));
    EXPECT_EQ(store.subnets[0].epoch, 8u);
    // The epoch jumps from 5 to 8, and the former seed is reported under 7, because its epoch is
    // derived from the current one and not remembered.
    EXPECT_EQ(subnet_record_prev_seed(store.subnets[0]), (PrevSeed{seed_of(1), 7}));
    EXPECT_EQ(store.subnets[0].prev_seed_hex, former);
}

TEST(SubnetAdopt, TakesAnAdminSeedUnlessOlderOrKnown) {
    struct Case {
        // Fill value of the admin seed already in the record, or nothing; the record itself stands
        // at epoch 5.
        std::optional<std::uint8_t> stored;
        std::uint8_t offered;
        std::uint64_t epoch;
        bool changed;
    };
    // Unlike a subnet seed, a different admin seed is accepted at the same epoch: stored 3,
    // offered 4 at epoch 5 counts as a change. A seed equal to the stored one is no change at
    // whatever epoch it comes.
    const Case cases[] = {
        {std::nullopt, 4, 4, false},  // a lower epoch
        {3, 4, 4, false},
        {3, 3, 5, false},  // the stored one at the same epoch
        {3, 3, 9, false},  // ... and at a higher one
        {3, 4, 5, true},
        {std::nullopt, 4, 9, true},
    };
    for (const auto& c : cases) {
        SubnetStore store =
            one(5, c.stored ? std::optional(proto::hex_encode(seed_of(*c.stored))) : std::nullopt);
        EXPECT_EQ(subnet_store_adopt_admin_seed(store, "s", seed_of(c.offered), c.epoch), c.changed)
            << int(c.offered) << "@" << c.epoch;
        // Taking an admin seed offered at epoch 9 must not raise the record's own epoch, since the
        // subnet seed of that generation has not arrived.
        EXPECT_EQ(store.subnets[0].epoch, 5u);
        const auto want = c.changed ? std::optional(c.offered) : c.stored;
        EXPECT_EQ(subnet_record_admin_seed(store.subnets[0]),
                  want ? std::optional(seed_of(*want)) : std::nullopt);
    }
}

// A declared posture is first parked in declared_seen and takes effect in mode once it is adopted.
// A declaration that matches the current mode clears whatever was pending.
TEST(SubnetDeclared, PendsADifferingPostureUntilAdopted) {
    struct Case {
        const char* name;
        std::optional<AccessMode> mode;
        std::optional<DeclaredSeen> pending;
        AccessMode declared;
        bool changed;
        std::optional<DeclaredSeen> after;
    };
    // Already pending since time 5. The cases declare at time 10, so "heard again later" changes
    // the record by refreshing the time alone.
    const DeclaredSeen closed_at_5{AccessMode::Closed, 5};
    const std::vector<Case> cases = {
        {"matches, nothing pending", AccessMode::Open, std::nullopt, AccessMode::Open, false, std::nullopt},
        {"matches, clears the pending one", AccessMode::Open, closed_at_5, AccessMode::Open, true,
         std::nullopt},
        {"differs", AccessMode::Open, std::nullopt, AccessMode::Closed, true,
         DeclaredSeen{AccessMode::Closed, 10}},
        {"heard again later", AccessMode::Open, closed_at_5, AccessMode::Closed, true,
         DeclaredSeen{AccessMode::Closed, 10}},
        {"no posture yet", std::nullopt, std::nullopt, AccessMode::Open, true,
         DeclaredSeen{AccessMode::Open, 10}},
    };
    for (const auto& c : cases) {
        SubnetStore store = one(1);
        store.subnets[0].mode = c.mode;
        store.subnets[0].declared_seen = c.pending;
        EXPECT_EQ(subnet_store_record_declared(store, "s", c.declared, 10), c.changed) << c.name;
        EXPECT_EQ(store.subnets[0].declared_seen, c.after) << c.name;
        // Recording a declaration must leave the active mode untouched, including when none is set
        // yet.
        EXPECT_EQ(store.subnets[0].mode, c.mode) << c.name;
    }
    SubnetStore same = one(1);
    same.subnets[0].declared_seen = DeclaredSeen{AccessMode::Closed, 10};
    EXPECT_EQ(subnet_store_record_declared(same, "s", AccessMode::Closed, 10),
              false);  // same posture, same time

    SubnetStore store = one(1);
    store.subnets[0].mode = AccessMode::Open;
    // With nothing pending, adopting succeeds and returns an empty optional, so callers can tell
    // this from an unknown subnet, which is an error.
    EXPECT_EQ(subnet_store_adopt_declared(store, "s").value(), std::nullopt);
    EXPECT_EQ(store.subnets[0].mode, AccessMode::Open);
    ASSERT_TRUE(subnet_store_record_declared(store, "s", AccessMode::Closed, 3));
    // Adopting returns the posture taken, moves it into mode and clears the pending entry, so a
    // second call would find nothing to adopt.
    EXPECT_EQ(subnet_store_adopt_declared(store, "s").value(), AccessMode::Closed);
    EXPECT_EQ(store.subnets[0].mode, AccessMode::Closed);
    EXPECT_EQ(store.subnets[0].declared_seen, std::nullopt);
}

// The store holds "s" and the calls ask for "S", so this also shows that names are matched case by
// case, without folding.
TEST(SubnetOperations, AnUnknownNameIsNotFoundAndChangesNothing) {
    using Op = std::function<std::optional<SubnetStoreError>(SubnetStore&)>;
    // The operations return results with different value types; reducing them to an optional error
    // lets one table and one loop cover them all.
    auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional(r.error()); };
    const std::vector<Op> ops = {
        [&](SubnetStore& s) { return error_of(subnet_store_rotate_seed(s, "S", std::nullopt)); },
        [&](SubnetStore& s) { return error_of(subnet_store_adopt_seed(s, "S", seed_of(1), 9)); },
        [&](SubnetStore& s) { return error_of(subnet_store_adopt_admin_seed(s, "S", seed_of(1), 9)); },
        [&](SubnetStore& s) { return error_of(subnet_store_record_declared(s, "S", AccessMode::Open, 1)); },
        [&](SubnetStore& s) { return error_of(subnet_store_adopt_declared(s, "S")); },
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        // Each operation gets a new store, so a change made by one cannot hide behind or spoil the
        // check of another.
        SubnetStore store = one(1);
        auto error = ops[i](store);
        ASSERT_TRUE(error) << i;
        EXPECT_EQ(error->text(), "subnet not found: S") << i;
        EXPECT_EQ(store, one(1)) << i;
    }
}

}  // namespace
}  // namespace vyn::store
