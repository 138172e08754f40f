// The GV7601's ancillary-data and time-code routines: the set-up of the filters, the read of
// the extracted packets from the emulated chip, and the scan over packets built here (good
// and bad checksums, cut-off packets, time codes that follow and that skip, an unchanged
// packet repeated, scans without a time code).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/world/world.h"
#include "hal/hi3520dv400/gv7601_tccode.h"
#include "hal/hi3520dv400/hi_sensor_gv7601.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The layout is the prefix 00 FF FF, DID, SDID, word count, the words and one checksum byte. The
// sum covers everything after the prefix, modulo 256: the word 99 under 41/05 gives 41 + 05 + 01 +
// 99 = E0 in hex. With good_checksum false the last byte is one too high, so it can't match.
Bytes packet(uint8_t did, uint8_t sdid, const Bytes& udw, bool good_checksum = true) {
  Bytes p = {0x00, 0xFF, 0xFF, did, sdid, static_cast<uint8_t>(udw.size())};
  p.insert(p.end(), udw.begin(), udw.end());
  uint8_t sum = 0;
  for (size_t i = 3; i < p.size(); ++i) sum = static_cast<uint8_t>(sum + p[i]);
  p.push_back(good_checksum ? sum : static_cast<uint8_t>(sum + 1));
  return p;
}

// The 16 words of a time code: its digits and flags in the upper nibbles of the even words,
// the user groups in those of the odd ones; the low nibbles carry noise the decoder ignores.
Bytes tc_words(int hh, int mm, int ss, int ff, uint8_t tens_flags = 0, const uint8_t* user = nullptr) {
  uint8_t n[16] = {};
  n[0] = ff % 10;
  // Frame tens need two bits, which leaves the nibble's upper two for flag bits 0 and 1: frame 21
  // with flags 0x3F gives 2 | 3 << 2 = 0xE here and 1 in n[0]. Seconds and minutes tens need three
  // bits and leave one flag each (bits 2 and 3); hours tens leave two (bits 4 and 5).
  n[2] = static_cast<uint8_t>(ff / 10 | (tens_flags & 0x3) << 2);
  n[4] = ss % 10;
  n[6] = static_cast<uint8_t>(ss / 10 | ((tens_flags >> 2) & 1) << 3);
  n[8] = mm % 10;
  n[10] = static_cast<uint8_t>(mm / 10 | ((tens_flags >> 3) & 1) << 3);
  n[12] = hh % 10;
  n[14] = static_cast<uint8_t>(hh / 10 | ((tens_flags >> 4) & 0x3) << 2);
  for (int g = 0; g < 8; ++g) n[2 * g + 1] = user ? user[g] : 0;
  Bytes w(16);
  // The noise changes from word to word, so a decoder that kept the low nibble would misread the
  // digits. Word 2 of the example above becomes 0xEA.
  for (int i = 0; i < 16; ++i) w[i] = static_cast<uint8_t>(n[i] << 4 | (i * 5 & 0xF));
  return w;
}

// The time is fixed at 01:02:03 and only the frame varies. The result is 6 + 16 + 1 = 23 bytes
// long, which the placements in the tests below count on.
Bytes tc_packet(int ff, bool good = true) { return packet(0x60, 0x60, tc_words(1, 2, 3, ff), good); }

// Rebuilds the line the scan logs for a packet in the given buffer. Bytes are unpadded hex, each
// followed by a space, the last one too, so 0x05 gives "5 ".
std::string hex_line(int which, const Bytes& p) {
  std::string s = "TcBuff[" + std::to_string(which) + "] : ";
  // Just fits the longest piece, "ff " with its terminating null.
  char b[4];
  for (uint8_t v : p) {
    std::snprintf(b, sizeof b, "%x ", v);
    s += b;
  }
  return s;
}

// Does by hand what a chip read does: fills part of a buffer and sets the mark without which a
// scan finds nothing to do. A failed ASSERT_LE leaves this function before the copy, but the
// calling test goes on.
void put(int which, size_t at, const Bytes& p) {
  ASSERT_LE(at + p.size(), GV7601_TC_BUF_SIZE);
  std::memcpy(g_gv7601_tc.buf[which] + at, p.data(), p.size());
  g_gv7601_tc.new_data = true;
}

// The routines keep their state in globals, so each test starts from a reset and a chip with no
// packets. TearDown runs before the members are destroyed, so the device is closed while the
// temporary root still exists.
class Gv7601Tccode : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_root();
    gv7601_tccode_reset();
    emu_ssp_set_anc({});
  }
  void TearDown() override {
    gv7601_spi_close();
    emu_ssp_set_anc({});
  }
  // Gives the chip an input signal; without one its data space is empty and a read brings no
  // packets.
  void sdi_world() {
    emu_make_parents(emu_world_file());
    write_file(emu_world_file(),
               "[input]\npresent = 1\ntype = sdi\nwidth = 1920\nheight = 1080\nfps = 60\nscan = 0\n");
    ASSERT_TRUE(emu_world_sync());
  }
  TempRoot root_;
  LogCapture log_;
};

TEST_F(Gv7601Tccode, TheSetUpClearsTheFiltersThenSetsThemForTheTimeCode) {
  ASSERT_GE(gv7601_spi_open(), 0);
  // Non-zero values go in first, so that the zeros read back below show the first step's clearing.
  gv7601_write_reg(15, 0x1234);
  gv7601_write_reg(16, 0x5678);
  ASSERT_EQ(g_gv7601_tccode_init_state, 1);
  gv7601_tccode_anc_init();
  EXPECT_TRUE(log_.contains("====set anc init ...."));
  EXPECT_EQ(emu_ssp_peek(15), 0);
  EXPECT_EQ(emu_ssp_peek(16), 0);
  EXPECT_EQ(g_gv7601_tccode_init_state, 2);
  EXPECT_EQ(log_.count("set anc init ...."), 1u) << "only the first step so far";

  gv7601_tccode_anc_init();
  EXPECT_EQ(log_.count("set anc init ...."), 2u) << "both steps logged once";
  // Each filter holds a DID in the high byte and an SDID in the low one: 60/60 is the time code
  // packet, 52/4D the auxiliary packet the tests below build.
  EXPECT_EQ(emu_ssp_peek(15), 0x6060);
  EXPECT_EQ(emu_ssp_peek(16), 0x524D);
  EXPECT_EQ(emu_ssp_peek(10) & 0x0A, 0x0A) << "filtering and extraction on";
  EXPECT_EQ(g_gv7601_tccode_init_state, 0);

  gv7601_tccode_anc_init();
  EXPECT_EQ(log_.count("set anc init ...."), 2u) << "nothing more once set up";
}

// Through the emulated chip: the filters choose the packets, a read takes them from the
// data space, the scan decodes the time code and logs the packets.
TEST_F(Gv7601Tccode, ReadsAndDecodesTheFilteredPacketsOfTheChip) {
  sdi_world();
  ASSERT_GE(gv7601_spi_open(), 0);
  const uint8_t user[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes tc = packet(0x60, 0x60, tc_words(12, 34, 56, 21, 0x3F, user));
  Bytes aux = packet(0x52, 0x4D, {0x11, 0x22, 0x33});
  Bytes other = packet(0x41, 0x05, {0x99});
  emu_ssp_set_anc({other, tc, aux});
  // Each call makes one step of the set-up, so it takes two before the filters are in place.
  gv7601_tccode_anc_init();
  gv7601_tccode_anc_init();

  ASSERT_EQ(gv7601_tccode_read_anc(), 0);
  EXPECT_EQ(emu_ssp_peek(10) & 0x08, 0x08) << "extraction back on after the read";
  EXPECT_EQ(gv7601_tccode_scan(), 1);
  const Gv7601TimeCode& t = g_gv7601_tc.last;
  EXPECT_EQ(t.hours, 12);
  EXPECT_EQ(t.minutes, 34);
  EXPECT_EQ(t.seconds, 56);
  EXPECT_EQ(t.frames, 21);
  EXPECT_EQ(t.flags, 0x3F);
  for (int g = 0; g < 8; ++g) EXPECT_EQ(t.user[g], user[g]);
  EXPECT_TRUE(log_.contains(hex_line(0, tc)));
  EXPECT_TRUE(log_.contains(hex_line(0, aux)));
  for (const std::string& l : log_.lines()) EXPECT_EQ(l.find("41 5 1 99"), std::string::npos) << l;
  EXPECT_EQ(gv7601_tccode_scan(), 0) << "the scan cleared the buffers and the mark";

  // The next read fills the other buffer.
  ASSERT_EQ(gv7601_tccode_read_anc(), 0);
  EXPECT_EQ(gv7601_tccode_scan(), 1);
  EXPECT_TRUE(log_.contains(hex_line(1, tc)));

  // No signal: the data space is empty.
  write_file(emu_world_file(), "[input]\npresent = 0\n");
  ASSERT_TRUE(emu_world_sync());
  // An empty data space is no error: the read still returns 0, and only the scan shows that
  // nothing came.
  ASSERT_EQ(gv7601_tccode_read_anc(), 0);
  EXPECT_EQ(gv7601_tccode_scan(), 0);
}

TEST_F(Gv7601Tccode, AReadThatFailsMarksNothing) {
  ASSERT_EQ(g_ssp_fd, -1);
  // The device was not opened. If the mark were set all the same, the next scan would go over a
  // buffer that got no new data.
  EXPECT_EQ(gv7601_tccode_read_anc(), -1);
  EXPECT_FALSE(g_gv7601_tc.new_data);
}

TEST_F(Gv7601Tccode, OnlyWholePacketsWithTheirChecksumAreTaken) {
  struct Case {
    const char* what;
    int which;
    size_t at;
    Bytes bytes;
    int decoded;
  };
  Bytes good = tc_packet(5);
  Bytes words24 = tc_words(1, 2, 3, 5);
  words24.resize(24, 0x30);
  Bytes cut = packet(0x60, 0x60, words24);  // 31 bytes at the last position: 7 lie past the end
  // The checksum is right, so only the count of 15 can rule this packet out.
  Bytes short_words = packet(0x60, 0x60, Bytes(15, 0x10));
  Bytes long_count = good;
  long_count[5] = 0xFF;  // says 255 words: runs past the buffer's end
  const Case cases[] = {
      {"good, first buffer", 0, 0, good, 1},
      {"good, second buffer", 1, 200, good, 1},
      {"bad checksum", 0, 0, tc_packet(5, false), 0},
      {"good after garbage", 0, 37, good, 1},
      {"at the last position", 0, 1000, good, 1},
      {"past the last position", 0, 1001, good, 0},
      {"cut by the buffer's end", 0, 1000, cut, 0},
      {"the same whole", 0, 900, cut, 1},
      {"count beyond the buffer", 0, 900, long_count, 0},
      {"too few words for a time code", 0, 0, short_words, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gv7601_tccode_reset();
    Bytes b = c.bytes;
    // Trims the 31-byte packet at 1000 to 24 bytes so that put accepts it. The 23-byte packet at
    // 1001 ends exactly at 1024 and stays whole, so it is refused for where it starts, not for
    // being cut.
    if (c.at + b.size() > GV7601_TC_BUF_SIZE) b.resize(GV7601_TC_BUF_SIZE - c.at);
    put(c.which, c.at, b);
    // The start of a header that leads to no valid packet; the scan must go on past it to the good
    // one at 37.
    if (std::string(c.what) == "good after garbage") put(c.which, 0, {0x00, 0xFF, 0xFF, 0x60, 0x00});
    EXPECT_EQ(gv7601_tccode_scan(), c.decoded);
  }
}

TEST_F(Gv7601Tccode, TwoTimeCodesInOneBuffer) {
  put(0, 0, tc_packet(3));
  // Offset 23 is the first byte after the packet above, so the scan must resume exactly at a
  // packet's end.
  put(0, 23, tc_packet(4));
  EXPECT_EQ(gv7601_tccode_scan(), 2);
  EXPECT_EQ(g_gv7601_tc.skipped_frames, 0u);
  EXPECT_EQ(g_gv7601_tc.last.frames, 4);
}

// What is counted is each break in the sequence, not the frames missing. In the last case 9 is not
// 11, 24 is not 10, and 0 is not (24 + 1) % 24 = 1, which makes 3. The first frame after a reset
// has nothing to follow and is not counted.
TEST_F(Gv7601Tccode, FramesThatDoNotFollowAreCountedModulo24) {
  struct Case {
    const char* what;
    std::vector<int> frames;
    uint32_t skipped;
  };
  const Case cases[] = {
      {"following, through the wrap", {20, 21, 22, 23, 0, 1, 2}, 0},
      {"one skipped", {4, 5, 7, 8}, 1},
      {"repeated", {4, 4, 5}, 1},
      {"backwards, and a frame 24 that 0 does not follow", {10, 9, 24, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gv7601_tccode_reset();
    for (int f : c.frames) {
      put(0, 0, tc_packet(f));
      ASSERT_EQ(gv7601_tccode_scan(), 1);
    }
    EXPECT_EQ(g_gv7601_tc.skipped_frames, c.skipped);
    // ring_at is the slot to be written next, so the newest entry lies one before it; adding the
    // ring's size keeps the index from going below zero when ring_at is 0.
    EXPECT_EQ(g_gv7601_tc.ring[(g_gv7601_tc.ring_at + GV7601_TC_RING - 1) % GV7601_TC_RING], c.frames.back());
  }
}

TEST_F(Gv7601Tccode, TheRingKeepsTheLast500FrameNumbers) {
  for (int i = 0; i < 510; ++i) {
    put(0, 0, tc_packet(i % 24));
    ASSERT_EQ(gv7601_tccode_scan(), 1);
  }
  EXPECT_EQ(g_gv7601_tc.skipped_frames, 0u);
  EXPECT_EQ(g_gv7601_tc.ring_at, 10u);
  // Entries 500 to 509 have overwritten slots 0 to 9, so slot 0 holds 500 % 24 = 20 while slot 10
  // still holds 10.
  for (size_t k = 0; k < GV7601_TC_RING; ++k) EXPECT_EQ(g_gv7601_tc.ring[k], (k < 10 ? 500 + k : k) % 24) << k;
}

TEST_F(Gv7601Tccode, AnUnchangedPacketIsShownEvery20thOr40thTime) {
  struct Case {
    int which;
    size_t shown;
  };
  // 81 scans of the same packet: the first, then every 20th repeat (first buffer) or every
  // 40th (second buffer).
  for (const Case& c : {Case{0, 5}, Case{1, 3}}) {
    SCOPED_TRACE(c.which);
    gv7601_tccode_reset();
    LogCapture log;
    Bytes aux = packet(0x52, 0x4D, {1, 2, 3, 4});
    // The first scan shows the packet and 80 repeats follow: 1 + 80 / 20 = 5 lines for the first
    // buffer, 1 + 80 / 40 = 3 for the second.
    for (int i = 0; i < 81; ++i) {
      put(c.which, 0, aux);
      gv7601_tccode_scan();
    }
    EXPECT_EQ(log.count(hex_line(c.which, aux)), c.shown);
    // A changed one is shown at once, and becomes the one kept.
    Bytes changed = packet(0x52, 0x4D, {1, 2, 3, 5});
    put(c.which, 0, changed);
    gv7601_tccode_scan();
    put(c.which, 0, changed);
    gv7601_tccode_scan();
    EXPECT_EQ(log.count(hex_line(c.which, changed)), 1u);
    // Only the latest packet is kept for comparison, so the earlier one counts as changed when it
    // comes back and is shown at once.
    put(c.which, 0, aux);
    gv7601_tccode_scan();
    EXPECT_EQ(log.count(hex_line(c.which, aux)), c.shown + 1);
  }
}

TEST_F(Gv7601Tccode, SixtyScansWithoutATimeCodeAskForANewSetUp) {
  ASSERT_GE(gv7601_spi_open(), 0);
  gv7601_tccode_anc_init();
  gv7601_tccode_anc_init();
  ASSERT_EQ(g_gv7601_tccode_init_state, 0);
  Bytes aux = packet(0x52, 0x4D, {9});
  for (int i = 0; i < 59; ++i) {
    put(0, 0, aux);
    gv7601_tccode_scan();
  }
  put(0, 0, tc_packet(1));
  EXPECT_EQ(gv7601_tccode_scan(), 1) << "a time code on the 60th scan starts the count again";
  for (int i = 0; i < 59; ++i) {
    put(1, 0, aux);
    gv7601_tccode_scan();
  }
  // A scan with nothing new does not count.
  EXPECT_EQ(gv7601_tccode_scan(), 0);
  EXPECT_FALSE(log_.contains("set flag = 1 "));
  EXPECT_EQ(g_gv7601_tccode_init_state, 0);
  // This is the 60th counted scan since the time code. It puts the set-up back to state 1, from
  // which gv7601_tccode_anc_init goes through both steps again.
  put(1, 0, aux);
  gv7601_tccode_scan();
  EXPECT_EQ(log_.count("set flag = 1 "), 1u);
  EXPECT_EQ(g_gv7601_tccode_init_state, 1);
  for (int i = 0; i < 59; ++i) {
    // The mark alone is enough for a scan to count, even with no packet placed in either buffer.
    g_gv7601_tc.new_data = true;
    gv7601_tccode_scan();
  }
  EXPECT_EQ(log_.count("set flag = 1 "), 1u) << "the count starts again after it";
  g_gv7601_tc.new_data = true;
  gv7601_tccode_scan();
  EXPECT_EQ(log_.count("set flag = 1 "), 2u);
}

TEST_F(Gv7601Tccode, TheParserNeedsSixteenWords) {
  // The tens digits 2, 5, 5 and 2 share their nibbles with the flags, so flags must come out as 0.
  // Frame 29 is accepted too: the parser doesn't hold frames to the 24 that the sequence check
  // uses.
  Bytes w = tc_words(23, 59, 59, 29);
  Gv7601TimeCode t;
  EXPECT_EQ(gv7601_tccode_parse(w.data(), 15, &t), -1);
  EXPECT_EQ(g_gv7601_tc.decoded, 0u);
  ASSERT_EQ(gv7601_tccode_parse(w.data(), w.size(), &t), 0);
  EXPECT_EQ(t.hours, 23);
  EXPECT_EQ(t.minutes, 59);
  EXPECT_EQ(t.seconds, 59);
  EXPECT_EQ(t.frames, 29);
  EXPECT_EQ(t.flags, 0);
}

}  // namespace
