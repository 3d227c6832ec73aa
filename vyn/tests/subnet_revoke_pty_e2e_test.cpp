// `vyn subnet revoke` on a pseudo-terminal, as a person would run it: the
// subnet's current admin code is typed at the gate, then the replacement admin
// key is read off the screen and its code typed back; only then is anything
// written. Wrong codes and Esc at the gate write nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "binary_home.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet/rotation_pending.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/pty.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/sys/term_child.hpp"

namespace vyn::test::subnet_revoke_pty {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// 4 + 60 characters make a 64-digit hex key, the full form in which the roster holds a node.
const std::string revokee = "ab12" + std::string(60, '7');

// The terminal's output, gathered by a reader thread until the terminal closes.
class Terminal {
  public:
    // The members that the thread touches are all constructed before this body runs. The thread
    // keeps `this`, so the object must not move.
    explicit Terminal(sys::PtyMaster master) : master_(std::move(master)) {
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                // Reading without the lock lets wait_for examine the text while the program prints
                // nothing.
                auto got = master_.read(buf);
                std::lock_guard lock(mu_);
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
    // The reader ends when the terminal closes, and joining it here keeps it from using members
    // that are already gone.
    ~Terminal() {
        if (reader_.joinable()) reader_.join();
    }
    // The text so far once it holds `needle` after `from` (or closed, or 30 s passed).
    std::string wait_for(std::string_view needle, std::size_t from = 0) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] {
            // The search starts at `from`, so text that was on screen earlier cannot satisfy the
            // wait. The size test comes first and skips the search while nothing new has arrived.
            return closed_ || (text_.size() > from && text_.find(needle, from) != std::string::npos);
        });
        return text_;
    }
    std::string wait_closed() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_; });
        return text_;
    }
    // A failed write ends only this function and marks the test as failed; the driving code goes
    // on.
    void type(std::string_view keys) { ASSERT_TRUE(master_.write_all(keys).has_value()); }

  private:
    sys::PtyMaster master_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
    bool closed_ = false;
    std::thread reader_;
};

// Turns the base32 secret of the displayed URI into seed bytes, 5 bits per character, and accepts
// only a result that fills the seed. For "74", '7' is 31 and '4' is 28, so acc is 31 * 32 + 28 =
// 1020 with 10 bits; 1020 >> 2 gives the byte 255 and 2 bits remain.
std::optional<net::TotpSeed> revoke_seed_of_uri(std::string_view uri) {
    const auto at = uri.find("secret=");
    if (at == std::string_view::npos) return std::nullopt;
    net::TotpSeed seed{};
    std::uint64_t acc = 0;
    int bits = 0;
    std::size_t out = 0;
    for (char c : uri.substr(at + 7, 32)) {
        const int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
        if (v < 0) return std::nullopt;
        acc = (acc << 5) | static_cast<std::uint64_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            // Bytes beyond the seed's size are dropped rather than written past its end.
            if (out < seed.size()) seed[out++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
        }
    }
    return out == seed.size() ? std::optional(seed) : std::nullopt;
}

// Reads the clock at each call, because a code is valid only around its own time step; call it
// right before typing and do not keep the result.
std::string code_now(const store::SubnetSeed& seed) {
    return net::totp_code_at(seed, static_cast<std::uint64_t>(std::time(nullptr)));
}

// A home holding "lab" and a roster with one other member; gives lab's admin seed.
store::SubnetSeed lab_home(const BinaryHome& home) {
    // The stores are written directly, without running the program, so the test knows the admin
    // seed that it must later prove at the gate.
    store::SubnetStore subnets;
    auto lab = store::subnet_store_create(subnets, "lab", store::AccessMode::Open);
    EXPECT_TRUE(store::subnet_store_write(subnets, store::subnet_path_in(home.home())));
    store::RosterStore roster;
    store::roster_upsert(roster, "lab", revokee, "", "", std::nullopt, "1", 1);
    EXPECT_TRUE(store::roster_store_save_at(roster, store::roster_path_in(home.home())));
    return *store::subnet_record_admin_seed(*lab);
}

// An exit of -1 stands for a program that did not start or could not be reaped.
struct Run {
    std::string screen;
    int exit = -1;
};

template <class Drive>
Run revoke_on_terminal(Drive&& drive) {
    sys::PtySpawnRequest req;
    req.program = VYN_BINARY;
    req.argv = {VYN_BINARY, "subnet", "revoke", revokee};
    req.env = sys::environment_entries();
    auto spawned = sys::pty_spawn(req);
    if (!spawned) return {};
    Run result;
    {
        Terminal terminal(std::move(spawned->master));
        // An ASSERT that fails inside `drive` returns from that callable only, so the wait for the
        // terminal and the reaping below still take place.
        drive(terminal);
        result.screen = terminal.wait_closed();
    }
    auto status = sys::child_reap(spawned->pid);
    result.exit = status ? *status : -1;
    return result;
}

// This must equal the program's prompt character for character, trailing space included; otherwise
// wait_for runs to its limit.
constexpr std::string_view gate_prompt = "current ADMIN code for 'lab' (eviction requires the admin key; Esc cancels): ";

TEST(SubnetRevokeTerminal, AdminCodeThenCaptureParksTheShownKey) {
    if (!sys::process_is_elevated()) GTEST_SKIP() << "revoke needs an elevated run";
    BinaryHome home;
    const store::SubnetSeed admin = lab_home(home);
    // Declared outside the lambda because the seed read off the screen is compared with the parked
    // one after the program has ended.
    std::optional<net::TotpSeed> shown;
    auto run = revoke_on_terminal([&](Terminal& t) {
        const std::string gate = t.wait_for(gate_prompt);
        ASSERT_THAT(gate, HasSubstr(gate_prompt));
        t.type(code_now(admin) + "\r");
        // Starting at gate.size() looks only at output that came after the gate prompt, so this
        // wait ends at the second prompt, for the replacement key.
        const std::string screen = t.wait_for("current admin code (Esc cancels): ", gate.size());
        const auto head = screen.find("--- ADMIN KEY (rotation) ---");
        ASSERT_NE(head, std::string::npos) << screen;
        const auto uri_start = screen.find("otpauth://", head);
        shown = revoke_seed_of_uri(screen.substr(uri_start, screen.find('\r', uri_start) - uri_start));
        ASSERT_TRUE(shown.has_value()) << screen;
        // This code comes from the replacement key just shown, while the one at the gate came from
        // the subnet's present admin key.
        t.type(code_now(*shown) + "\r");
    });
    EXPECT_EQ(run.exit, 0) << run.screen;
    EXPECT_THAT(run.screen, HasSubstr("REVOKED:1 node(s); rotation of BOTH seeds scheduled for [lab]"));
    ASSERT_TRUE(shown.has_value());
    const auto pending = store::rotation_pending_read(store::rotation_pending_path_in(home.home()));
    // The parked seed must be the very one displayed: a different one would leave the operator
    // with a captured key that the rotation never adopts.
    EXPECT_EQ(store::rotation_pending_admin_seed(pending, "lab"), *shown);
    EXPECT_TRUE(store::roster_is_tombstoned(store::roster_store_load_at(store::roster_path_in(home.home())), "lab",
                                            revokee));
}

TEST(SubnetRevokeTerminal, WrongCodesOrEscAtTheGateWriteNothing) {
    if (!sys::process_is_elevated()) GTEST_SKIP() << "revoke needs an elevated run";
    for (std::string keys : {"000000\r000001\r000002\r", "12\x1b"}) {
        BinaryHome home;
        (void)lab_home(home);
        // Taken after lab_home has written the roster and before the program runs, so the final
        // comparison covers every byte the revoke might have changed.
        const std::string roster_before = test_support::read_file(store::roster_path_in(home.home()));
        auto run = revoke_on_terminal([&](Terminal& t) {
            (void)t.wait_for(gate_prompt);
            // A wrong code could be the right one by chance; one in a million per try.
            t.type(keys);
        });
        EXPECT_EQ(run.exit, 1) << run.screen;
        if (keys.back() == '\r')
            EXPECT_THAT(run.screen, HasSubstr("REVOKE_ADMIN_PROOF_FAILED:lab — three wrong codes; nothing was "
                                              "changed."));
        else
            EXPECT_THAT(run.screen, HasSubstr("REVOKE_CANCELLED:lab — the admin gate was not passed"));
        // The replacement key comes after the gate, so a refused gate must not have displayed it.
        EXPECT_THAT(run.screen, Not(HasSubstr("ADMIN KEY")));
        EXPECT_FALSE(fs::exists(store::rotation_pending_path_in(home.home())));
        EXPECT_EQ(test_support::read_file(store::roster_path_in(home.home())), roster_before);
    }
}

}  // namespace
}  // namespace vyn::test::subnet_revoke_pty
