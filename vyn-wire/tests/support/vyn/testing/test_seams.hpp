#pragma once
// A test that needs a test-only switch (a fault injector, a redirected
// service, a fixed answer) cannot run where the switch reads as unset, as in
// a release build: it says it is skipped there, and why, rather than failing
// on a switch that was never on.
#include <gtest/gtest.h>

#include "vyn/proto/tunables.hpp"

#define VYN_SKIP_WITHOUT_TEST_SEAMS(switches)                                                            \
    if (!::vyn::proto::test_seams_built())                                                              \
    GTEST_SKIP() << switches << ": a test-only switch, which this build (made without VYN_TEST_SEAMS) " \
                                "does not honour"
