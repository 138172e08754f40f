// The EDID the HDMI receiver presents to the source: the service's chip set-up loads it into
// the emulated MS7200, the chip model keeps what was loaded in $KV_ROOT/emu/ms7200_edid.bin,
// and edid-decode, a real EDID parser, decodes and checks that file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/world/world.h"
#include "hal/hi3520dv400/i2c_ops.h"
#include "hal/ms7200/hi_ms7200_hdmi.h"
#include "hal/ms7200/ms7200_core.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// The absolute path serves both the existence check and the command line, so the test checks for
// the same binary it then runs.
constexpr const char* kEdidDecode = "/usr/bin/edid-decode";

// Strips spaces and tabs from both ends, and a carriage return from the right end only. Text made
// of spaces and tabs alone finds no first character, so it returns "" before b is used.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Splits the report at newlines and trims each line, which removes edid-decode's nesting indents;
// expected lines can then be written flush left. Blank lines stay in the result as empty strings.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(trim(l));
  return out;
}

// The findings part of edid-decode's report: the lines from "Warnings:" or "Failures:" up to
// the conformity verdict, blank lines left out.
std::vector<std::string> findings_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : lines) {
    // The flag is set before the push and cleared before it on the verdict line, so a heading is
    // part of the result and the verdict is not. A second heading leaves the flag on, and both
    // sections end up in one list.
    if (l == "Warnings:" || l == "Failures:") in = true;
    if (l.rfind("EDID conformity:", 0) == 0) in = false;
    if (in && !l.empty()) out.push_back(l);
  }
  return out;
}

TEST(Ms7200Edid, TheLoadedEdidDecodesAsDescribed) {
  ASSERT_TRUE(file_exists(kEdidDecode)) << "scripts/setup.sh installs edid-decode";
  TempRoot root;
  emu_make_parents(emu_world_file());
  // The world is written under a second name and then renamed over the real one. A rename replaces
  // the file in one step, so a reader sees either the old world or the whole new one, never half
  // of it.
  write_file(emu_world_file() + ".new", "[input]\npresent = 1\ntype = hdmi\n[board]\nhdmi_rx_chip = ms7200\n");
  ASSERT_EQ(std::rename((emu_world_file() + ".new").c_str(), emu_world_file().c_str()), 0);
  // The order matters from here: the world that names ms7200 must be taken in before the bus is
  // opened, and the bus must be open before the chip set-up writes the EDID through it.
  ASSERT_TRUE(emu_world_sync());
  ASSERT_EQ(i2c_open(), 0);
  hi_ms7200_hdmi_chip_init();
  i2c_close();

  const std::string bin = root.path() + "/emu/ms7200_edid.bin";
  const std::string loaded = read_file(bin);
  // Two blocks of 128 bytes. This is an ASSERT because the checksum loop below indexes up to byte
  // 255 and must not run on a shorter file.
  ASSERT_EQ(loaded.size(), 256u) << "the chip model keeps the EDID once its load ends";
  // The string is built from the iterator range, not from a C string, so zero bytes inside the
  // EDID count as data and the comparison covers the full length.
  EXPECT_EQ(loaded, std::string(g_ms7200_edid.begin(), g_ms7200_edid.end()));
  for (size_t block = 0; block < 2; ++block) {
    unsigned sum = 0;
    // An EDID block is valid when its 128 bytes add up to a multiple of 256; the last byte of the
    // block is chosen to make that so. The cast keeps bytes of 0x80 and above positive, so the sum
    // stays within 128 x 255 = 32640.
    for (size_t i = 0; i < 128; ++i) sum += static_cast<uint8_t>(loaded[block * 128 + i]);
    EXPECT_EQ(sum % 256, 0u) << "checksum of block " << block;
  }

  const std::string report_path = root.path() + "/edid-decode.txt";
  int status = -1;
  {
    // The child lives only inside these braces and is gone before its report is read. The wait is
    // bounded, so a hanging decoder fails the test after 30 seconds.
    Child decode({kEdidDecode, "--check", bin}, {}, report_path);
    ASSERT_TRUE(decode.wait_exit(30s, &status));
  }
  const std::string report = read_file(report_path);
  const std::vector<std::string> lines = lines_of(report);
  // Compares whole trimmed lines, so the column spacing inside a line counts too. Neither order
  // nor repetition is checked: the "Hfront   16" line is listed once though DTD 2 and DTD 4
  // describe the same 720x480 timing.
  auto has = [&](const std::string& line) {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  };

  // What the base block and the CTA-861 extension say, in edid-decode's words.
  const char* const items[] = {
      "EDID Structure Version & Revision: 1.3",
      "Digital display",
      "Maximum image size: 51 cm x 29 cm",
      "Gamma: 2.20",
      "DPMS levels: Off",
      "RGB color display",
      "First detailed timing is the preferred timing",
      "IBM     :   720x400    70.081663 Hz   9:5     31.467 kHz     28.320000 MHz",
      "DMT 0x04:   640x480    59.940476 Hz   4:3     31.469 kHz     25.175000 MHz",
      "Apple   :   640x480    66.666667 Hz   4:3     35.000 kHz     30.240000 MHz",
      "DMT 0x05:   640x480    72.808802 Hz   4:3     37.861 kHz     31.500000 MHz",
      "DMT 0x06:   640x480    75.000000 Hz   4:3     37.500 kHz     31.500000 MHz",
      "DMT 0x08:   800x600    56.250000 Hz   4:3     35.156 kHz     36.000000 MHz",
      "DMT 0x09:   800x600    60.316541 Hz   4:3     37.879 kHz     40.000000 MHz",
      "DMT 0x0a:   800x600    72.187572 Hz   4:3     48.077 kHz     50.000000 MHz",
      "DMT 0x0b:   800x600    75.000000 Hz   4:3     46.875 kHz     49.500000 MHz",
      "Apple   :   832x624    74.551266 Hz   4:3     49.726 kHz     57.284000 MHz",
      "DMT 0x10:  1024x768    60.003840 Hz   4:3     48.363 kHz     65.000000 MHz",
      "DMT 0x11:  1024x768    70.069359 Hz   4:3     56.476 kHz     75.000000 MHz",
      "DMT 0x12:  1024x768    75.028582 Hz   4:3     60.023 kHz     78.750000 MHz",
      "DMT 0x24:  1280x1024   75.024675 Hz   5:4     79.976 kHz    135.000000 MHz",
      "DMT 0x52:  1920x1080   60.000000 Hz  16:9     67.500 kHz    148.500000 MHz",
      "DMT 0x3a:  1680x1050   59.954250 Hz  16:10    65.290 kHz    146.250000 MHz",
      "DMT 0x2f:  1440x900    59.887445 Hz  16:10    55.935 kHz    106.500000 MHz",
      "DMT 0x23:  1280x1024   60.019740 Hz   5:4     63.981 kHz    108.000000 MHz",
      "DMT 0x20:  1280x960    60.000000 Hz   4:3     60.000 kHz    108.000000 MHz",
      "DMT 0x55:  1280x720    60.000000 Hz  16:9     45.000 kHz     74.250000 MHz",
      "DTD 1:  1920x1080   60.000000 Hz  16:9     67.500 kHz    148.500000 MHz (509 mm x 286 mm)",
      "Hfront   88 Hsync  44 Hback  148 Hpol P",
      "Vfront    4 Vsync   5 Vback   36 Vpol P",
      "Monitor ranges (GTF): 50-76 Hz V, 30-83 kHz H, max dotclock 170 MHz",
      "Extension blocks: 1",
      "Block 1, CTA-861 Extension Block:",
      "Revision: 3",
      "Underscans IT Video Formats by default",
      "Basic audio support",
      "Supports YCbCr 4:4:4",
      "Supports YCbCr 4:2:2",
      "Native detailed modes: 1",
      "Linear PCM:",
      "Max channels: 2",
      "Supported sample rates (kHz): 48 44.1 32",
      "Supported sample sizes (bits): 24 20 16",
      "FL/FR - Front Left/Right",
      "Vendor-Specific Data Block (HDMI), OUI 00-0C-03:",
      "Source physical address: 1.0.0.0",
      "DTD 2:   720x480    59.940060 Hz   3:2     31.469 kHz     27.000000 MHz (509 mm x 286 mm)",
      "Hfront   16 Hsync  62 Hback   60 Hpol N",
      "DTD 3:  1280x720    60.000000 Hz  16:9     45.000 kHz     74.250000 MHz (509 mm x 286 mm)",
      "Hfront  110 Hsync  40 Hback  220 Hpol P",
      "DTD 4:   720x480    59.940060 Hz   3:2     31.469 kHz     27.000000 MHz (509 mm x 286 mm)",
      "DTD 5:   720x576    50.000000 Hz   5:4     31.250 kHz     27.000000 MHz (509 mm x 286 mm)",
      "Hfront   12 Hsync  64 Hback   68 Hpol N",
  };
  // EXPECT rather than ASSERT lets one run name every missing line, each with the full report
  // beside it.
  for (const char* item : items) EXPECT_TRUE(has(item)) << item << "\n" << report;
  bool name = false, serial = false;
  for (const std::string& l : lines) {
    // Only the text up to the opening quote is matched, so the descriptors must exist but their
    // contents are not pinned here.
    name = name || l.rfind("Display Product Name: '", 0) == 0;
    serial = serial || l.rfind("Display Product Serial Number: '", 0) == 0;
  }
  EXPECT_TRUE(name) << "monitor-name descriptor";
  EXPECT_TRUE(serial) << "serial-number descriptor";

  // The video data block's VICs, in their order.
  std::vector<int> vics;
  for (const std::string& l : lines) {
    int vic = 0;
    // sscanf returns 1 only when the line starts with "VIC" and a number follows, which leaves out
    // the other timing lines such as "DMT 0x52:" and "DTD 1:".
    if (std::sscanf(l.c_str(), "VIC %d:", &vic) == 1) vics.push_back(vic);
  }
  // Comparing vectors pins the number of codes and their order as well as their values, so a code
  // added, dropped or moved in the data block fails here.
  EXPECT_EQ(vics, (std::vector<int>{16, 31, 5, 20, 4, 19, 3, 18, 2, 17, 1, 34}));

  // Both checksums hold (edid-decode names a bad one among its findings), and the findings
  // are only those the described bytes themselves cause:
  // - the CTA block has no video capability data block, which edid-decode asks for with
  //   YCbCr support;
  // - 1080p30 (VIC 34, 30 Hz) and 1080i50 (VIC 20, 28.125 kHz) lie outside the range-limits
  //   descriptor's 50-76 Hz and 30-83 kHz.
  const std::vector<std::string> expected = {
      "Failures:",
      "Block 1, CTA-861 Extension Block:",
      "Missing VCDB, needed for Set Selectable RGB Quantization to avoid interop issues.",
      "EDID:",
      "Base EDID: Some timings are out of range of the Monitor Ranges:",
      "Vertical Freq: 30.000 - 75.029 Hz (Monitor: 50.000 - 76.000 Hz)",
      "Horizontal Freq: 28.125 - 79.976 kHz (Monitor: 30.000 - 83.000 kHz)",
  };
  // The list must match exactly, so a new finding fails the test just as a vanished one does. The
  // upper ends, 75.029 Hz (1024x768) and 79.976 kHz (1280x1024), are inside the monitor's limits;
  // the lower ends, 30.000 Hz and 28.125 kHz, are what fall outside.
  EXPECT_EQ(findings_of(lines), expected) << report;
  // FAIL and a non-zero exit status are the expected results, because they follow from the
  // findings above. An EDID change that removes those findings has to change all three
  // expectations together.
  EXPECT_TRUE(has("EDID conformity: FAIL"));
  EXPECT_NE(status, 0) << "edid-decode --check fails on those findings";
}

}  // namespace
