// `vyn subnet create` on a pseudo-terminal, as a person would run it: the admin
// key is read off the screen, its current code typed back, and only then is the
// subnet saved and its member key shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/pty.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/sys/term_child.hpp"

namespace vyn::test::subnet_create_pty {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using ::testing::HasSubstr;
using ::testing::Not;

// The terminal's output, gathered by a reader thread until the terminal closes.
class Screen {
  public:
    // The thread starts in the constructor body, when the mutex, the buffer and the flag it uses
    // already exist. It captures `this`, so a Screen must stay where it was built.
    explicit Screen(sys::PtyMaster master) : master_(std::move(master)) {
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                // The blocking read happens before the lock is taken; holding the mutex here would
                // keep wait_for from looking at the text while the program is silent.
                auto got = master_.read(buf);
                std::lock_guard lock(mu_);
                // A read error and a zero-byte read both count as the end of output. Setting the
                // flag under the lock and notifying wakes the waiters at once instead of leaving
                // them to run out their 20 seconds.
                if (!got || *got == 0) {
                    closed_ = true;
                    cv_.notify_all();
                    return;
                }
                text_.append(buf, *got);
                cv_.notify_all();
            }
        });
    }
    // Joining returns only after the reader has seen the end of the terminal. The thread uses the
    // members, so they must not be destroyed before that.
    ~Screen() {
        if (reader_.joinable()) reader_.join();
    }
    // The text so far once it holds `needle` (or the terminal closed, or 20 s passed).
    std::string wait_for(std::string_view needle) {
        std::unique_lock lock(mu_);
        // The return value does not say which condition ended the wait, so a caller has to search
        // the text for the needle itself.
        cv_.wait_for(lock, std::chrono::seconds(20),
                     [&] { return closed_ || text_.find(needle) != std::string::npos; });
        return text_;
    }
    std::string wait_closed() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return closed_; });
        return text_;
    }
    // ASSERT_TRUE leaves only this function: a failed write is recorded as a test failure, but the
    // caller carries on.
    void type(std::string_view keys) { ASSERT_TRUE(master_.write_all(keys).has_value()); }

  private:
    sys::PtyMaster master_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
    bool closed_ = false;
    std::thread reader_;
};

// Decodes the base32 secret of an otpauth URI into raw seed bytes, giving nullopt for a missing
// secret, a foreign character or too few bytes. Each character adds 5 bits and a byte is taken
// whenever 8 are there. For "MZ", M is 12 and Z is 25, so acc is 12 * 32 + 25 = 409 with 10 bits;
// 409 >> 2 gives the byte 102 and 2 bits wait for the next character.
std::optional<net::TotpSeed> seed_of_uri(std::string_view uri) {
    const auto at = uri.find("secret=");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view b32 = uri.substr(at + 7, 32);
    net::TotpSeed seed{};
    std::uint64_t acc = 0;
    int bits = 0;
    std::size_t out = 0;
    for (char c : b32) {
        // Letters map to 0..25 and the digits 2..7 to 26..31, so '2' gives 26 and '7' gives 31.
        // Lower case, padding and a following '&' all give -1 and end the decoding.
        int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
        if (v < 0) return std::nullopt;
        acc = (acc << 5) | static_cast<std::uint64_t>(v);
        bits += 5;
        // At most 7 bits are left over from the previous character, so 5 more make at most 12 and
        // one byte per character is enough; no inner loop is needed. Older bits stay in acc, and
        // the 0xff mask cuts them off.
        if (bits >= 8) {
            bits -= 8;
            if (out < seed.size()) seed[out++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
        }
    }
    return out == seed.size() ? std::optional(seed) : std::nullopt;
}

// An exit of -1 means the program was not started or could not be reaped, which no expected exit
// code here equals.
struct Created {
    std::string screen;
    int exit = -1;
};

// Runs create on a terminal; `answer` gives the keys to type for the admin key's URI.
template <class Answer>
Created create_on_terminal(const BinaryHome& home, Answer&& answer) {
    sys::PtySpawnRequest req;
    req.program = VYN_BINARY;
    req.argv = {VYN_BINARY, "subnet", "create", "lab", "--open"};
    // The child gets this process's environment as it stands now; `home` itself is not part of the
    // request.
    req.env = sys::environment_entries();
    auto spawned = sys::pty_spawn(req);
    if (!spawned) return {};
    Created result;
    {
        // The inner scope ends the Screen, and with it the reader thread, before the child is
        // reaped.
        Screen screen(std::move(spawned->master));
        // Waiting for the prompt rather than for the key's heading means that the text searched
        // below runs up to the point where the program takes input.
        const std::string shown = screen.wait_for("current admin code (Esc cancels): ");
        const auto head = shown.find("--- ADMIN KEY (create) ---");
        if (head != std::string::npos) {
            const auto uri_start = shown.find("otpauth://", head);
            // Lines on the terminal end in "\r\n", so the carriage return marks the end of the
            // URI; subtracting uri_start turns its position into a length.
            const auto uri = shown.substr(uri_start, shown.find('\r', uri_start) - uri_start);
            answer(screen, uri);
        } else {
            ADD_FAILURE() << shown;
        }
        result.screen = screen.wait_closed();
    }
    auto status = sys::child_reap(spawned->pid);
    result.exit = status ? *status : -1;
    (void)home;
    return result;
}

void type_current_admin_code(Screen& screen, const std::string& uri) {
    auto seed = seed_of_uri(uri);
    ASSERT_TRUE(seed.has_value()) << uri;
    // The code depends on the clock, so it is computed just before typing. "\r" is what the Enter
    // key sends on a terminal.
    screen.type(net::totp_code_at(*seed, static_cast<std::uint64_t>(std::time(nullptr))) + "\r");
}

// The first subnet of a node whose endpoints came before it: the member key,
// then the endpoints it became the home of, each record naming it.
TEST(SubnetCreateTerminal, TheCurrentAdminCodeSavesShowsTheMemberKeyAndHomesTheEndpoints) {
    if (!sys::process_is_elevated()) GTEST_SKIP() << "create needs an elevated run";
    BinaryHome home;
    std::ofstream(home.home() / "daemon.json") << R"({"relay": "disabled"})";
    for (const char* id : {"a1", "a2"})
        ASSERT_EQ(run_vyn({"ready", id, "--once"}).exit_code, 0) << id;
    // Checked before the create, so that the "lab" found in the same records later can only have
    // come from it.
    for (const char* id : {"a1", "a2"})
        ASSERT_FALSE(store::info_read(home.home() / "qavery" / id)->home_subnet) << id;

    auto created = create_on_terminal(home, type_current_admin_code);
    EXPECT_EQ(created.exit, 0) << created.screen;
    // The escape sequences clear the screen, erase the scrollback and move the cursor home.
    // Cutting the text there leaves what is displayed after the admin key was wiped.
    const auto after_proof = created.screen.substr(created.screen.find("\x1b[2J\x1b[3J\x1b[H"));
    const auto key = after_proof.find("--- MEMBER KEY ---");
    const auto headline = after_proof.find("SUBNET CREATED: lab (this node is the sole seed-holder)\r\n");
    const auto homed = after_proof.find("NOW THE SYNC HOME FOR: a1, a2\r\n");
    EXPECT_NE(key, std::string::npos) << after_proof;
    EXPECT_NE(homed, std::string::npos) << after_proof;
    // npos is the largest value, so a missing headline would fail `headline < homed`; that is why
    // only the other two have checks of their own.
    EXPECT_TRUE(key < headline && headline < homed) << after_proof;
    EXPECT_THAT(after_proof, Not(HasSubstr("ADMIN KEY")));
    for (const char* id : {"a1", "a2"}) {
        auto record = store::info_read(home.home() / "qavery" / id);
        ASSERT_TRUE(record) << id;
        EXPECT_EQ(record->home_subnet, std::optional<std::string>("lab")) << id;
        EXPECT_EQ(store::visibility_sync_list(
                      store::visibility_load_at(store::visibility_path_in(home.home())), id),
                  std::optional<std::vector<std::string>>({"lab"}))
            << id;
    }
    // The successful create left a daemon running for this home, so it is stopped before the home
    // goes away.
    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
}

// A daemon that will not start fails the create, which keeps the subnet it
// saved and leaves its member key to `vyn subnet show-code`.
TEST(SubnetCreateTerminal, TheCurrentAdminCodeSavesTheSubnetButADaemonThatWillNotStartFailsTheCreate) {
    if (!sys::process_is_elevated()) GTEST_SKIP() << "create needs an elevated run";
    BinaryHome home;
    // The operator's stop mark is set before the create, so the failure comes only at the daemon
    // start, after the code was proven and the subnet saved.
    ASSERT_TRUE(store::operator_stop_set_in(home.home()).has_value());
    auto created = create_on_terminal(home, type_current_admin_code);
    EXPECT_EQ(created.exit, 1) << created.screen;
    const auto after_proof = created.screen.substr(created.screen.find("\x1b[2J\x1b[3J\x1b[H"));
    EXPECT_THAT(after_proof, HasSubstr("DAEMON_START_FAIL: daemon stopped by operator"));
    EXPECT_THAT(after_proof, Not(HasSubstr("MEMBER KEY")));
    EXPECT_THAT(after_proof, Not(HasSubstr("SUBNET CREATED")));
    const auto subnet_file = store::subnet_path_in(home.home());
    ASSERT_TRUE(fs::exists(subnet_file));
    // The mask keeps all permission bits and the comparison is exact, so any access for group or
    // others fails it: the file holds the subnet's seeds.
    EXPECT_EQ(fs::status(subnet_file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(test_support::read_file(store::access_path_in(home.home())), HasSubstr("lab"));
}

TEST(SubnetCreateTerminal, ThreeWrongCodesOrEscSaveNothing) {
    if (!sys::process_is_elevated()) GTEST_SKIP() << "create needs an elevated run";
    // The first input is three complete codes, each ended by Enter; the second stops after two
    // digits with Esc. The last character later tells which refusal text to expect.
    for (std::string keys : {"000000\r000001\r000002\r", "12\x1b"}) {
        BinaryHome home;
        ASSERT_TRUE(store::operator_stop_set_in(home.home()).has_value());
        auto created = create_on_terminal(home, [&](Screen& screen, const std::string&) {
            // A wrong code could be the right one by chance; one in a million per try.
            screen.type(keys);
        });
        EXPECT_EQ(created.exit, 1) << created.screen;
        if (keys.back() == '\r') {
            EXPECT_THAT(created.screen, HasSubstr("wrong code (attempt 3/3)"));
            EXPECT_THAT(created.screen,
                        HasSubstr("CAPTURE_PROOF_FAILED: three wrong codes; the create did not"));
        } else {
            EXPECT_THAT(created.screen,
                        HasSubstr("CAPTURE_CANCELLED: the admin key was not proven captured"));
        }
        EXPECT_THAT(created.screen, Not(HasSubstr("MEMBER KEY")));
        EXPECT_FALSE(fs::exists(store::subnet_path_in(home.home())));
    }
}

}  // namespace
}  // namespace vyn::test::subnet_create_pty
