#include <gtest/gtest.h>

#include "vyn/broker/session/subscribe_arbitration.hpp"

namespace vyn::broker {
namespace {

using D = SubscribeDecision;
using A = Arbitration::Attach;
using I = AttachIntent;

struct Case {
    const char* name;
    ArbitrationRequest request;
    std::optional<ControllerLease> controller;
    std::size_t viewers;
    D decision;
    SubscribeOutcome outcome;
    A attach;
    bool revoke;
};

std::optional<std::string> by(const char* s) {
    return std::string(s);
}

TEST(SubscribeArbitration, RulesInOrder) {
    const ControllerLease alice{1, by("alice"), 5, 10};
    const ControllerLease anonymous{1, std::nullopt, 0, 0};
    const Case cases[] = {
        {"viewer admitted",
         {2, I::Viewer, by("bob"), 0, 0},
         alice,
         31,
         D::Viewer,
         SubscribeOutcome::viewer(),
         A::Viewer,
         false},
        {"viewer cap",
         {2, I::Viewer, by("bob"), 0, 0},
         alice,
         32,
         D::Busy,
         SubscribeOutcome::busy_controlled("viewer cap reached"),
         A::Nothing,
         false},
        {"free seat",
         {2, I::Control, by("bob"), 0, 0},
         std::nullopt,
         0,
         D::Controller,
         SubscribeOutcome::controller(),
         A::Controller,
         false},
        {"exact repeat",
         {1, I::Control, by("alice"), 5, 10},
         alice,
         0,
         D::Idempotent,
         SubscribeOutcome::controller(),
         A::Nothing,
         false},
        {"same gen from another conn",
         {2, I::Control, by("alice"), 5, 10},
         alice,
         0,
         D::Controller,
         SubscribeOutcome::controller(),
         A::Controller,
         false},
        {"same gen other from_seq",
         {1, I::Control, by("alice"), 5, 11},
         alice,
         0,
         D::Controller,
         SubscribeOutcome::controller(),
         A::Controller,
         false},
        {"gen 0 of the same party",
         {2, I::Take, by("alice"), 0, 0},
         alice,
         0,
         D::Controller,
         SubscribeOutcome::controller(),
         A::Controller,
         false},
        {"lower gen",
         {2, I::Take, by("alice"), 4, 0},
         alice,
         0,
         D::Busy,
         SubscribeOutcome::busy_controlled("alice"),
         A::Nothing,
         false},
        {"higher gen, control",
         {2, I::Control, by("alice"), 6, 0},
         alice,
         0,
         D::Controller,
         SubscribeOutcome::controller(),
         A::Controller,
         true},
        {"higher gen, take",
         {2, I::Take, by("alice"), 6, 0},
         alice,
         0,
         D::Took,
         SubscribeOutcome::took_control(),
         A::Controller,
         true},
        {"no by meets a party",
         {2, I::Control, std::nullopt, 0, 0},
         alice,
         32,
         D::Viewer,
         SubscribeOutcome::viewer(),
         A::Viewer,
         false},
        {"party meets no-by holder",
         {2, I::Control, by("bob"), 0, 0},
         anonymous,
         0,
         D::Controller,
         SubscribeOutcome::controller(),
         A::Controller,
         false},
        {"take from another party",
         {2, I::Take, by("bob"), 0, 0},
         alice,
         0,
         D::Took,
         SubscribeOutcome::took_control(),
         A::Controller,
         true},
        {"control against another party",
         {2, I::Control, by("bob"), 9, 0},
         alice,
         0,
         D::Busy,
         SubscribeOutcome::busy_controlled("alice"),
         A::Nothing,
         false},
        {"two without by",
         {2, I::Take, std::nullopt, 0, 0},
         anonymous,
         0,
         D::Controller,
         SubscribeOutcome::controller(),
         A::Controller,
         false},
    };
    for (const auto& c : cases) {
        auto got = subscribe_decide(c.request, c.controller, c.viewers);
        EXPECT_EQ(got.decision, c.decision) << c.name;
        EXPECT_EQ(got.outcome, c.outcome) << c.name;
        EXPECT_EQ(got.attach, c.attach) << c.name;
        EXPECT_EQ(got.revoke_old, c.revoke) << c.name;
    }
}

TEST(SubscribeArbitration, TheEngineRoomSeatComesFirst) {
    const EngineRoomSeat seat{"node-a", false};
    const EngineRoomSeat admitted{"node-a", true};
    auto viewer = subscribe_decide({2, I::Viewer, std::nullopt, 0, 0}, std::nullopt, 0, admitted);
    EXPECT_EQ(viewer.outcome, SubscribeOutcome::busy_controlled(std::string(engine_room_no_viewport)));
    auto remote = subscribe_decide({2, I::Take, by("node-b"), 0, 0}, std::nullopt, 0, admitted);
    EXPECT_EQ(remote.decision, D::EngineRoomLocked);
    EXPECT_EQ(remote.outcome, SubscribeOutcome::busy_controlled(std::string(engine_room_own_node_only)));
    auto unticketed = subscribe_decide({2, I::Control, by("node-a"), 0, 0}, std::nullopt, 0, seat);
    EXPECT_EQ(unticketed.decision, D::EngineRoomAdmitUnredeemed);
    EXPECT_EQ(unticketed.attach, A::Nothing);
    auto ticketed = subscribe_decide({2, I::Control, std::nullopt, 0, 0}, std::nullopt, 0, admitted);
    EXPECT_EQ(ticketed.decision, D::Controller);
    EXPECT_EQ(subscribe_decision_word(D::EngineRoomAdmitUnredeemed), "engine-room-admit-unredeemed");
}

}  // namespace
}  // namespace vyn::broker
