// The emulated TLV320AIC31 node: every request is kept with the record it saw at the call,
// in order, across opens; a chosen request is refused as often as asked, and kept as refused.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "emu/dev/tlv320.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {
// Lays out the 12-byte record low byte first: word0 in bytes 0 to 3, offset in byte 4, rate in
// bytes 8 to 11. Bytes 5 to 7 stay zero, which matters because records are compared whole. A rate
// of 48000 (0xBB80) becomes 80 BB 00 00.
std::array<uint8_t, 12> bytes_of(uint32_t word0, uint8_t offset, uint32_t rate) {
  std::array<uint8_t, 12> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(word0 >> (8 * i));
  b[4] = offset;
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(rate >> (8 * i));
  return b;
}
}  // namespace

class Tlv320Test : public ::testing::Test {
 protected:
  // The log is reached through free functions and outlives a close, so it is cleared on both sides
  // of each test; the exact log sizes below depend on that.
  void SetUp() override { emu_tlv320_clear(); }
  void TearDown() override { emu_tlv320_clear(); }
  TempRoot root;
};

TEST_F(Tlv320Test, KeepsEveryRequestWithItsRecordInOrder) {
  int fd = port_dev_open("/dev/tlv320aic31", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1, emu_tlv320_open_count());
  uint8_t rec[12] = {};
  struct Step {
    unsigned long request;
    uint32_t word0;
    uint8_t offset;
    uint32_t rate;
  } steps[] = {{51, 0, 0, 0}, {36, 0x00200000, 0, 48000}, {52, 0x01200000, 0, 48000}, {53, 0x01200000, 1, 48000}};
  // Each step reuses the one buffer, so the log matches only if every call took its own copy.
  for (const Step& s : steps) {
    auto b = bytes_of(s.word0, s.offset, s.rate);
    std::memcpy(rec, b.data(), sizeof rec);
    ASSERT_EQ(0, port_dev_ioctl(fd, s.request, rec));
  }
  // The record changes after the call: the log keeps what the call saw.
  std::memset(rec, 0xEE, sizeof rec);
  ASSERT_EQ(0, port_dev_close(fd));
  EXPECT_EQ(0, emu_tlv320_open_count());
  // A second open goes on with the same log.
  fd = port_dev_open("/dev/tlv320aic31", O_RDWR);
  ASSERT_GE(fd, 0);
  auto b = bytes_of(0x00200040, 0, 48000);
  std::memcpy(rec, b.data(), sizeof rec);
  ASSERT_EQ(0, port_dev_ioctl(fd, 39, rec));
  errno = 0;
  // This call fails but still takes a place in the log, with an all-zero record.
  EXPECT_EQ(-1, port_dev_ioctl(fd, 40, nullptr)) << "a request without its record";
  EXPECT_EQ(EFAULT, errno);
  ASSERT_EQ(0, port_dev_close(fd));

  auto log = emu_tlv320_requests();
  // Four steps, request 39 from the second open, and the failed 40.
  ASSERT_EQ(6u, log.size());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(steps[i].request, log[i].request) << i;
    EXPECT_EQ(bytes_of(steps[i].word0, steps[i].offset, steps[i].rate), log[i].record) << i;
    EXPECT_FALSE(log[i].refused);
  }
  EXPECT_EQ(39u, log[4].request);
  EXPECT_EQ(b, log[4].record);
  EXPECT_EQ(40u, log[5].request);
  EXPECT_EQ((std::array<uint8_t, 12>{}), log[5].record);
}

TEST_F(Tlv320Test, RefusesAChosenRequestAsOftenAsAsked) {
  emu_tlv320_refuse(34, 2);
  int fd = port_dev_open("/dev/tlv320aic31", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t rec[12] = {1, 2, 3};
  // Cleared first, so an EIO left from earlier cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(-1, port_dev_ioctl(fd, 34, rec));
  EXPECT_EQ(EIO, errno);
  // Falls between the two refusals of 34 and does not use one up.
  EXPECT_EQ(0, port_dev_ioctl(fd, 33, rec)) << "other requests go through";
  EXPECT_EQ(-1, port_dev_ioctl(fd, 34, rec));
  EXPECT_EQ(0, port_dev_ioctl(fd, 34, rec)) << "two refusals asked, two given";
  emu_tlv320_refuse(52, 5);
  // The new count replaces the 5 still pending; it is not added to it.
  emu_tlv320_refuse(52, 0);
  EXPECT_EQ(0, port_dev_ioctl(fd, 52, rec)) << "a refusal ended before it was used";
  ASSERT_EQ(0, port_dev_close(fd));
  auto log = emu_tlv320_requests();
  ASSERT_EQ(5u, log.size());
  // In call order: 34 refused, 33 accepted, 34 refused, 34 accepted, 52 accepted.
  const bool refused[] = {true, false, true, false, false};
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(refused[i], log[i].refused) << i;
  // A refused request keeps its record too.
  EXPECT_EQ(1, log[0].record[0]);
  EXPECT_EQ(-1, port_dev_ioctl(fd, 34, rec)) << "a closed descriptor";
  emu_tlv320_clear();
  EXPECT_TRUE(emu_tlv320_requests().empty());
}
