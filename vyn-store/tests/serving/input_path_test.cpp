// Input-path registrations: 24 hours from the input, one audience, one receipt.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../store_test_support.hpp"
#include "vyn/store/serving/input_path.hpp"
#include "vyn/store/serving/registration.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint64_t day = input_path_ttl_ms;
// Ten days leave room to subtract a day from the unsigned time without wrapping below zero.
constexpr std::uint64_t now = 10 * day;

// The test framework builds a new fixture for each test, so every test starts with an empty
// registry and its own directory.
struct InputPaths : ::testing::Test {
    TempDir home;
    // Uses home, so it has to be declared after it: members are initialized in order of
    // declaration.
    Path file = home / "notes.txt";
    ServingRegistry r;
    void SetUp() override { std::ofstream(file) << "n"; }

    // input_ms is when the input arrived and at is the current time. The result has three
    // outcomes: an error, an empty optional, or an entry.
    IoResult<std::optional<ServedEntry>> reg(std::string_view receipt, std::string_view audience,
                                             std::uint64_t input_ms, std::uint64_t at = now) {
        return register_input_path(r, file, receipt, audience, input_ms, at);
    }
    // Maps the three outcomes to text, so that one comparison tells an error from a path that gave
    // no entry.
    static std::string code(const IoResult<std::optional<ServedEntry>>& got) {
        if (!got) return got.error().text();
        return *got ? "entry" : "none";
    }
};

// The limit itself is out: an input exactly 24 hours old has expired, one a millisecond younger is
// accepted.
TEST_F(InputPaths, TheWindowIsTwentyFourHoursFromTheInput) {
    EXPECT_EQ(code(reg("r1", "ops", now - day)), "INPUT_PATH_EXPIRED");
    auto got = reg("r1", "ops", now - (day - 1));
    ASSERT_EQ(code(got), "entry");
    const ServedEntry& e = **got;
    EXPECT_EQ(e.origin, "user-input:r1");
    EXPECT_EQ(e.audience, "ops");
    EXPECT_EQ(e.ttl_ms, day);
    // The entry is dated from the input, not from the registration, so it runs out at now + 1,
    // just a millisecond later. Dating it from now would give an old input a second full day.
    EXPECT_EQ(e.registered_at_ms, now - (day - 1));
    EXPECT_EQ(e.served_name, "notes.txt");
    EXPECT_EQ(e.kind, ServedKind::File);
    EXPECT_TRUE(serving_registry_validate(r));
}

TEST_F(InputPaths, AnInputFromTheFutureCountsAsNow) {
    auto got = reg("r1", "ops", now + 5 * day);
    ASSERT_EQ(code(got), "entry");
    // A later date would stretch the entry's life to six days from now.
    EXPECT_EQ((*got)->registered_at_ms, now);
}

TEST_F(InputPaths, ReceiptsShareALiveEntryAndReplaceAStaleOne) {
    auto first = reg("r1", "ops", now);
    ASSERT_EQ(code(first), "entry");
    auto second = reg("r2", "ops", now + 10, now + 10);
    ASSERT_EQ(code(second), "entry");
    EXPECT_EQ(**second, **first);  // unchanged, the first receipt's origin

    // Exactly one day after the first registration, so the shared entry has just gone stale.
    const std::uint64_t later = now + day;
    // The input time is fresh, but the stale entry came from this same receipt, and a receipt
    // cannot renew its own entry.
    EXPECT_EQ(code(reg("r1", "ops", later, later)), "INPUT_PATH_EXPIRED");
    // Another receipt whose own input is too old leaves the stale entry in place.
    const ServingRegistry before = r;
    // The age of the input is exactly one day, so it is refused before the stale entry is touched.
    EXPECT_EQ(code(reg("r3", "ops", later - day, later)), "INPUT_PATH_EXPIRED");
    EXPECT_EQ(r, before);

    auto fresh = reg("r3", "ops", later, later);
    ASSERT_EQ(code(fresh), "entry");
    // The replacement is a new entry with its own id, while the path keeps its served name. One
    // entry in the list shows that the old one was removed.
    EXPECT_NE((*fresh)->id, (*first)->id);
    EXPECT_EQ((*fresh)->served_name, (*first)->served_name);
    EXPECT_EQ((*fresh)->origin, "user-input:r3");
    EXPECT_EQ(r.entries.size(), 1u);
}

TEST_F(InputPaths, APathPublishedForAnotherPurposeOrAudienceConflicts) {
    // An ordinary registration with no audience; taking it over for one audience would change who
    // it was published for.
    ASSERT_TRUE(register_served_source(r, file, std::nullopt, std::nullopt, now));
    EXPECT_EQ(code(reg("r1", "ops", now)), "INPUT_PATH_SCOPE_CONFLICT");

    // Swapping with an empty registry gives the second half of the test a fresh start.
    ServingRegistry spaced;
    std::swap(r, spaced);
    ASSERT_EQ(code(reg("r1", " ops ", now)), "entry");
    EXPECT_EQ(r.entries.at(0).audience, " ops ");
    auto conflict = reg("r2", "ops", now);
    // Audiences are stored and compared exactly, blanks included, so " ops " and "ops" are two
    // different ones.
    EXPECT_EQ(code(conflict), "INPUT_PATH_SCOPE_CONFLICT");
    EXPECT_TRUE(conflict.error().is(serving_errc::permission_denied));
}

TEST_F(InputPaths, BadRequestsAndMissingPaths) {
    ::mkfifo((home / "fifo").c_str(), 0600);
    // A missing path is not an error but gives no entry, while a path that exists but is a pipe is
    // invalid.
    const struct {
        const char* what;
        Path path;
        std::string_view receipt, audience;
        std::string want;
    } cases[] = {
        {"a relative path", "notes.txt", "r", "ops", "INPUT_PATH_INVALID"},
        {"a .. component", home / "x" / ".." / "notes.txt", "r", "ops", "INPUT_PATH_INVALID"},
        {"an empty receipt", file, "", "ops", "INPUT_PATH_INVALID"},
        {"a blank audience", file, "r", " \t", "INPUT_PATH_INVALID"},
        {"a pipe", home / "fifo", "r", "ops", "INPUT_PATH_INVALID"},
        {"a missing path", home / "gone", "r", "ops", "none"},
    };
    for (const auto& c : cases) {
        auto got = register_input_path(r, c.path, c.receipt, c.audience, now, now);
        EXPECT_EQ(code(got), c.want) << c.what;
        // Only a failed result has an error to inspect; the missing path gives a value.
        if (c.want == "INPUT_PATH_INVALID") {
            EXPECT_TRUE(got.error().is(serving_errc::invalid_input)) << c.what;
        }
        EXPECT_TRUE(r.entries.empty()) << c.what;
    }
}

TEST_F(InputPaths, AMetadataFailureCarriesItsCode) {
    // A link to itself exists but cannot be followed, so the lookup fails for a reason other than
    // a missing file and must not end up as "none".
    fs::create_symlink(home / "loop", home / "loop");
    auto got = register_input_path(r, home / "loop", "r", "ops", now, now);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("INPUT_PATH_METADATA: ")) << got.error().text();
    EXPECT_TRUE(got.error().is(std::errc::too_many_symbolic_link_levels));
}

}  // namespace
}  // namespace vyn::store
