// What the media-pipeline tests share: a fresh unit root with the default world, captured
// log lines and plain diagnostics, and an emulated platform that is reset after each test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/device_state.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "hal/hi3520dv400/sample_comm_audio.h"
#include "hal/hi3520dv400/sample_comm_sys.h"
#include "tests/support/test_support.h"

// Collects every plain diagnostic of the media routines (hal_printf, HAL_PRT: the text as
// printed, prefix included) while it lives.
class PrintCapture : public LogCapture {
 public:
  PrintCapture() : LogCapture([](const LogText& t) { return t.source == LOG_SOURCE_HAL; }) {}
  std::vector<std::string> texts() const { return lines(); }
};

// One row of a routine family's table: a routine run on the emulated board, the result it
// gives, and a check of what it made the platform do (the calls the board recorded, the
// units, bindings and memory zones it holds now). Rows run in order on one board, so a
// row may build on what the rows above it left.
// A row that sets the board up for its routine alone (a binding, say) undoes that in its
// clean-up, which runs after the check however the routine and the check went: a row that
// failed half-way leaves the next rows the board they expect, so its failure stays its own.
struct RoutineRow {
  const char* routine;
  std::function<int32_t()> run;
  int32_t result;
  std::function<void()> check;  // none: the result is all there is to see
  std::function<void()> cleanup = {};  // none: the row leaves what the routine made
};

inline void run_routine_rows(const std::vector<RoutineRow>& rows) {
  for (const RoutineRow& row : rows) {
    SCOPED_TRACE(row.routine);
    EXPECT_EQ(row.run(), row.result) << row.routine;
    if (row.check) row.check();
    if (row.cleanup) row.cleanup();
  }
}

// Whether the routine printed its own failure line: "[routine]-<source line>: text", as
// HAL_PRT prints it (text without its line end).
inline bool printed_failure_line(const std::vector<std::string>& texts, const std::string& routine,
                                 const std::string& text) {
  const std::string head = "[" + routine + "]-";
  for (const std::string& t : texts) {
    if (t.compare(0, head.size(), head) != 0) continue;
    size_t at = head.size();
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == head.size() || t.compare(at, 2, ": ") != 0) continue;
    std::string rest = t.substr(at + 2);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    if (rest == text) return true;
  }
  return false;
}

// The snapshot files ("snap_<n>.jpg") in the unit's working directory, by name.
inline std::vector<std::string> snap_files(const TempRoot& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root.unit("/plor"), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("snap_", 0) == 0 && e.is_regular_file()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Makes a folder the working directory while it lives (the media routines create files
// in the working directory).
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) old_ = buf;
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedCwd() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }

 private:
  std::string old_;
};

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override { g_device.dev_type = DEV_TX; }
  // A sequence that failed half-way leaves its audio threads running; they hold frames of
  // the emulation, so they end before it is reset.
  void TearDown() override {
    SAMPLE_COMM_AUDIO_StopAllThreads();
    mpp_emu_reset();
  }
  // Pools (a few 1080p blocks) and the system, as the sequences bring them up.
  static void init_system() {
    VbConf vb{};
    vb.max_pool_cnt = 1;
    vb.comm_pool[0] = {SAMPLE_COMM_SYS_CalcPicVbBlkSize(1, PIC_SIZE_1920x1080, MPP_PIXEL_YUV420SP, 16, 1), 8, {}};
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&vb), 0);
  }

  // VI device 0 and channel 0 capturing the default world's 1080p60 input, as platform
  // calls (the routines under test are not the capture's).
  static void start_capture() {
    ViDevAttr d{};
    d.intf_mode = 3;
    d.comp_mask[0] = 0xFF000000;
    d.comp_mask[1] = 0x00FF0000;
    d.data_seq = 1;
    d.vsync = 1;
    ASSERT_EQ(HI_MPI_VI_SetDevAttr(0, &d), 0);
    ASSERT_EQ(HI_MPI_VI_EnableDev(0), 0);
    ViChnAttr c{};
    c.cap_rect = {0, 0, 1920, 1080};
    c.dest_size = {1920, 1080};
    c.cap_sel = 2;
    c.scan_mode = 1;
    c.pixel_format = MPP_PIXEL_YUV420SP;
    c.src_frame_rate = c.dst_frame_rate = 60;
    ASSERT_EQ(HI_MPI_VI_SetChnAttr(0, &c), 0);
    ASSERT_EQ(HI_MPI_VI_EnableChn(0), 0);
  }
  // Waits until capture channel vi_chn has made a picture of the world's input since the
  // call: the capture delivers, and hands its pictures along the bindings made before the
  // call. A routine that lets a bound unit take pictures and then gives the first of them a
  // fixed time is called after this, so that its time holds that picture's way through the
  // unit and not the capture's start or return.
  static bool capture_has_a_picture(int vi_chn) {
    MppEmuViChnState s{};
    if (!mpp_emu_vi_chn_state(vi_chn, &s)) return false;
    const uint64_t before = s.frames;
    return wait_until(
        [&] { return mpp_emu_vi_chn_state(vi_chn, &s) && s.fit == MppEmuViFit::delivering && s.frames > before; },
        std::chrono::seconds(30));
  }

  TempRoot root;
  LogCapture log;
  PrintCapture prints;
};
