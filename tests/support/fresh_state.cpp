// Every test of a program starts with the process-wide state a fresh process has, as it
// does when ctest runs it alone: a test program run whole (or shuffled) gives each test the
// start values of every module's state, whatever the test before it left there.
//
// The shared record, the pairing, Wi-Fi and panel state have reset helpers of their own
// (test_support.h). The plain values of the media, receiver and server modules are taken
// as they stand before the first test runs and put back before each test.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/run_flags.h"
#include "emu/clock.h"
#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "emu/net/net.h"
#include "hal/hi3520dv400/hi3520d_gpio.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"
#include "hal/hi3520dv400/i2c_ops.h"
#include "hal/hi3520dv400/memmap.h"
#include "hal/hi3520dv400/sample_comm_audio.h"
#include "hal/ms7200/hi_ms7200_hdmi.h"
#include "hal/ms7200/ms7200_mpi.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtsp_feeders.h"
#include "platform/rtsp/rtspclient.h"
#include "platform/rtsp/rtspservice.h"
#include "platform/rtsp/send_scheduler.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

// The start values of one module's plain globals, and how to put them back.
class StartValues {
 public:
  template <class T>
  StartValues& keep(T& global) {
    auto start = std::make_shared<T>(global);
    restores_.push_back([&global, start] { global = *start; });
    return *this;
  }
  // An atomic value: its start value is loaded, and stored back.
  template <class T>
  StartValues& keep_atomic(std::atomic<T>& global) {
    const T start = global.load();
    restores_.push_back([&global, start] { global.store(start); });
    return *this;
  }
  // Fixed arrays of characters, copied whole.
  template <size_t N>
  StartValues& keep_text(char (&global)[N]) {
    auto start = std::make_shared<std::array<char, N>>();
    std::memcpy(start->data(), global, N);
    restores_.push_back([&global, start] { std::memcpy(global, start->data(), N); });
    return *this;
  }
  void restore() const {
    for (const auto& r : restores_) r();
  }

 private:
  std::vector<std::function<void()>> restores_;
};

// Taken before the first test, once every global of the program has its start value.
struct ModuleStartValues {
  StartValues media, hdmi_receiver, rtp, server, client, feeders, fifos, board_io;

  ModuleStartValues() {
    media.keep(vencParam);
    hdmi_receiver.keep(g_u16_tmds_clk)
        .keep(g_b_rxphy_status)
        .keep(g_b_timing_stable)
        .keep(g_u8_unstable_polls)
        .keep(g_rx_timing)
        .keep(g_rx_video_info)
        .keep(g_timing_stable_event)
        .keep(g_ms7200_i2c_addr)
        .keep(g_ms7200_output_mode);
    rtp.keep(g_rtp_seq_h264).keep(g_rtp_seq_h265).keep(g_rtp_seq_aac).keep(g_rtp_h264_wait_key);
    server.keep(g_aac_profile).keep(g_aac_sf_index).keep(g_aac_channels);
    server.keep_text(g_sdp_profile_level_id).keep_text(g_sdp_sps_base64).keep_text(g_sdp_pps_base64);
    client.keep(g_rtspclient_fd)
        .keep(g_rtspclient_stop)
        .keep(g_rtspclient_state)
        .keep(g_rtspclient_cseq)
        .keep(g_rtspclient_session)
        .keep(g_rtspclient_track)
        .keep(g_rtspclient_timeouts)
        .keep(g_chn_change_seen);
    feeders.keep(g_video_started).keep(g_ping_ms);
    board_io.keep(g_i2c_fd).keep(g_gpioi2c_fd).keep_atomic(g_fan_thread_stop);
    // The frame rings keep their count of drops across allocations: a test starts it anew.
    fifos.keep_atomic(g_video_fifo.full_drops)
        .keep_atomic(g_audio_fifo.full_drops)
        .keep_atomic(g_relay_video_fifo.full_drops)
        .keep_atomic(g_relay_audio_fifo.full_drops);
  }
  void restore() const {
    for (const StartValues* s : {&media, &hdmi_receiver, &rtp, &server, &client, &feeders, &fifos, &board_io}) s->restore();
    g_audio_oversize_drops = 0;
  }
};

// The board I/O: the register mappings of the test before went with its root's memory
// file; the next test maps its own.
void reset_board_io_state() {
  std::lock_guard<std::mutex> guard(g_board_io_lock);
  while (MemmapNode* n = g_memmap_list) {
    g_memmap_list = n->next;
    port_dev_munmap(n->virt, n->length);
    delete n;
  }
  if (g_devmem_fd >= 0) port_dev_close(g_devmem_fd);
  g_devmem_fd = -1;
}

// The capture's stream files of the test before were opened in its root; the next test's
// capture opens its own.
void reset_audio_files() { sample_comm_audio_files_reset(); }

class FreshStateListener : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override { start_ = std::make_unique<ModuleStartValues>(); }
  void OnTestStart(const ::testing::TestInfo&) override {
    test_budget_start();
    reset_process_state();
    reset_board_io_state();
    emu_dev_reset_models();
    reset_audio_files();
    run_flags_reset();
    emu_ms7200_reset();
    // The link status fill the server hands the scheduler at its start: none yet.
    schedule_set_status_fill(nullptr);
    // The decoders' sends, the bindings and the regions go to the emulated platform, as in a
    // fresh process.
    mpp_emu_tap_vdec_send(nullptr);
    mpp_emu_tap_adec_send(nullptr);
    mpp_emu_tap_sys_bind(nullptr);
    mpp_emu_tap_rgn_display_attr(nullptr);
    mpp_emu_tap_rgn_bitmap(nullptr);
    // Answers are waited for as long as asked, and the flash takes writes, as in a fresh
    // process.
    emu_net_cap_answer_waits(0);
    emu_file_writes_hold(false);
    // The program's pauses take their real time, as in a fresh process.
    emu_pauses_skip(false);
    emu_paused_ms_reset();
    if (start_) start_->restore();
  }
  std::unique_ptr<ModuleStartValues> start_;
};

const bool g_fresh_state_listener = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshStateListener);
  return true;
}();

}  // namespace
