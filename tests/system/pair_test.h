// The GoogleTest fixture of the system tests that run a paired transmitter and receiver: a
// fresh base folder with the pair laid out in it, and both units ended by their pid (each
// must end cleanly on SIGTERM) when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/system/pair_fixture.h"

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.has_block()) << "no free loopback block";
    ASSERT_TRUE(pair_.lay_paired());
  }
  void TearDown() override {
    for (const char* unit : {"rx", "tx"}) {
      if (!pair_.child(unit)) continue;
      int status = -1;
      EXPECT_TRUE(pair_.stop(unit, &status)) << unit << " ends on SIGTERM";
      EXPECT_EQ(status, 0) << unit << " ends cleanly on SIGTERM\n" << pair_.tail(unit);
    }
  }
  // What the receiver's output shows, for a failure's message.
  std::string rx_output_state() {
    return "stats:\n" + pair_.stats_text("rx") + "vo0.png: " + pair_.picture("rx").describe() + "\n";
  }

  TempRoot base_;
  UnitPair pair_{base_.path()};
};
