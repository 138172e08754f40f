#include "hal/ms7200/hi_ms7200_hdmi.h"

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "hal/hi3520dv400/hi3520d_gpio.h"
#include "hal/hi3520dv400/i2c_ops.h"
#include "hal/ms7200/ms7200_core.h"
#include "hal/ms7200/ms7200_mpi.h"
#include "hal/ms7200/ms7200_rxphy.h"

const std::array<uint8_t, 4> it6801_id_bytes = {0x54, 0x49, 0x02, 0x68};

uint16_t g_u16_tmds_clk = 0;
uint8_t g_b_rxphy_status = 1;
uint8_t g_b_timing_stable = 0;
uint8_t g_u8_unstable_polls = 0;
Ms7200Timing g_rx_timing;
Ms7200VideoInfo g_rx_video_info;
int g_timing_stable_event = 0;

namespace {

constexpr uint8_t kMs7200Addr = 0x56;
constexpr uint8_t kIt6801Addr = 0x90;

// Group 2 bits the service looks at: the clock changed, and the clock state.
constexpr uint32_t kG2Mask = MS7200_G2_CLOCK_CHANGE | MS7200_G2_CLOCK_STATE;
// A clock that moved by more than this (10 MHz) since the last PHY set-up asks for a new one.
constexpr int32_t kClkChangeForSetup = 1000;
constexpr uint32_t kG1Mask = MS7200_G1_TIMING_CHANGE_A | MS7200_G1_TIMING_CHANGE_B;
constexpr uint32_t kAllBits = 0xFFFFFFFF;
// The poll that checks the timing after a PHY set-up or an unstable event: the third.
constexpr uint8_t kPollsBeforeCheck = 2;
constexpr uint32_t kPollPeriodMs = 100;

// The service thread, with a stop that the 100 ms pause between polls answers.
KvLoop g_loop;

// Puts the default sets for the infoframes that group 0 status s says were not received.
void fill_defaults(uint32_t s, Ms7200VideoInfo* info, bool log_rgb) {
  if (!(s & MS7200_G0_AVI_IF)) {
    if (log_rgb) LOG_INFO("set RGB....\n");
    hi_ms7200_hdmi_default_avi(info);
  }
  if (!(s & MS7200_G0_VSI_IF)) hi_ms7200_hdmi_default_vsi(info);
  if (!(s & MS7200_G0_AUDIO_IF)) hi_ms7200_hdmi_default_audio(info);
}

void outputs_off() {
  ms7200_output_video_enable(0);
  ms7200_output_port_enable(0);
}

void outputs_on() {
  ms7200_output_port_enable(1);
  ms7200_output_video_enable(1);
}

// Follows a change of the TMDS clock: a PHY set-up when it moved far or its state asks.
void service_clock() {
  uint32_t g2 = ms7200_irq_status(2, kG2Mask, 1);
  if (g2 == 0) return;
  if (g2 & MS7200_G2_CLOCK_CHANGE) {
    // Signed: a clock that fell is as far off as one that rose.
    int32_t diff = int32_t{ms7200_read_tmds_clk()} - int32_t{g_u16_tmds_clk};
    if (diff > kClkChangeForSetup || diff < -kClkChangeForSetup) g_b_rxphy_status = 0;
  }
  if ((g2 & MS7200_G2_CLOCK_STATE) == 0x10) g_b_rxphy_status = 1;
  if (g_b_rxphy_status != 0) return;
  outputs_off();
  uint8_t r = ms7200_rxphy_setup(&g_u16_tmds_clk);
  g_b_rxphy_status = r == 0 ? 1 : (r & 1);
  g_b_timing_stable = 0;
  g_u8_unstable_polls = 0;
  LOG_INFO("g_u16_tmds_clk = %d\n", g_u16_tmds_clk);
  LOG_INFO("g_b_rxphy_status = %d\n", g_b_rxphy_status);
}

// A timing-change event: outputs off and the timing path reset, unless the timing is stable
// and only the milder of the two events came.
void service_timing_events() {
  uint32_t g1 = ms7200_irq_status(1, kG1Mask, 1);
  if (g1 == 0) return;
  if (g_b_timing_stable && g1 == MS7200_G1_TIMING_CHANGE_A) return;
  outputs_off();
  ms7200_audio_restart(true, g_u16_tmds_clk);
  ms7200_soft_reset(MS7200_RESET_TIMING);
  ms7200_irq_status(0, kAllBits, 1);
  g_u8_unstable_polls = 0;
  if (g_b_timing_stable) {
    g_b_timing_stable = 0;
    LOG_INFO("timing unstable \n");
  }
}

// Timing not yet stable: waits two polls, then checks it and switches the outputs on.
void service_unstable() {
  if (g_u8_unstable_polls < kPollsBeforeCheck) {
    ++g_u8_unstable_polls;
    return;
  }
  g_b_timing_stable = ms7200_check_timing(&g_rx_timing);
  if (!g_b_timing_stable) {
    LOG_INFO("timing error \n");
    return;
  }
  uint32_t s = ms7200_irq_status(0, kAllBits, 1);
  ms7200_read_video_info(&g_rx_video_info);
  g_rx_video_info.tmds_clk = g_u16_tmds_clk;
  fill_defaults(s, &g_rx_video_info, false);
  ms7200_setup_output_format(g_rx_video_info);
  ms7200_audio_restart(true, g_u16_tmds_clk);
  outputs_on();
  g_timing_stable_event = 1;
  LOG_INFO("==========timing stable \n");
}

// Timing stable: follows infoframe changes and keeps the audio clock and FIFO in order.
void service_stable() {
  uint32_t s = ms7200_irq_status(0, kAllBits, 1);
  if (s & MS7200_G0_IF_CHANGED) {
    Ms7200VideoInfo now;
    ms7200_read_video_info(&now);
    now.tmds_clk = g_u16_tmds_clk;
    fill_defaults(s, &now, true);
    // The defaulted comparison goes field by field, never over padding bytes.
    if (!(now == g_rx_video_info)) {
      outputs_off();
      ms7200_setup_output_format(now);
      ms7200_audio_restart(true, g_u16_tmds_clk);
      outputs_on();
      g_rx_video_info = now;
      LOG_INFO("===========infoframe change \n");
    }
  }
  if (s & MS7200_G0_ACR_CHANGED) {
    ms7200_audio_restart(true, g_u16_tmds_clk);
    LOG_INFO("acr change \n");
    return;
  }
  uint8_t fifo = ms7200_audio_fifo_status();
  if ((fifo & 0x04) && (fifo & 0x18)) {
    ms7200_audio_restart(false, g_u16_tmds_clk);
    LOG_INFO("audio fifo reset \n");
  }
}

void* hi_ms7200_hdmi_thread(void*) {
  hi3520d_gpio_reset_hdmi_rx();
  LOG_INFO("reset success ...\n");
  hi_ms7200_hdmi_chip_init();
  LOG_INFO("ms7200 init ...\n");
  while (!g_loop.stopped()) {
    hi_ms7200_hdmi_thread_step();
    if (g_loop.pause(kPollPeriodMs)) break;
  }
  return nullptr;
}

void log_burst(const uint8_t (&b)[4]) {
  LOG_INFO("ValueBurst [0] default Value = 0x%x\n", b[0]);
  LOG_INFO("ValueBurst [1] default Value = 0x%x\n", b[1]);
  LOG_INFO("ValueBurst [2] default Value = 0x%x\n", b[2]);
  LOG_INFO("ValueBurst [3] default Value = 0x%x\n", b[3]);
}

}  // namespace

bool hi_it6801_probe() {
  bool match = true;
  for (uint32_t reg = 0; reg < it6801_id_bytes.size(); ++reg) {
    int32_t v = i2c_read(kIt6801Addr, reg, reg, 1, 1);
    if (v != it6801_id_bytes[reg]) match = false;
  }
  return match;
}

int hi_ms7200_hdmi_detect() {
  i2c_open();
  hi3520d_gpio_reset_hdmi_rx();
  bool ms7200 = ms7200_chip_connect(kMs7200Addr) != 0;
  if (ms7200) {
    g_device.hdmi_rx_chip = HDMI_RX_MS7200;
  } else {
    // The MS7200 is assumed when neither chip answers.
    g_device.hdmi_rx_chip = hi_it6801_probe() ? HDMI_RX_IT6801 : HDMI_RX_MS7200;
  }
  LOG_NOTICE("the sensor id = %s\n", g_device.hdmi_rx_chip == HDMI_RX_MS7200 ? "MS7200" : "it6801");
  return 0;
}

int hi_ms7200_hdmi_start() {
  int ret = g_loop.start("ms7200_hdmi", hi_ms7200_hdmi_thread);
  if (ret != 0) LOG_ERR("avpthread fail, ret = %d\n", ret);
  return ret;
}

void hi_ms7200_hdmi_stop() { g_loop.stop(); }

void hi_ms7200_hdmi_chip_init() {
  LOG_INFO("start detect ms7200 ...\n");
  int connected = ms7200_chip_connect(kMs7200Addr);
  LOG_INFO("ms7200 chip connect = %d\n", connected);
  ms7200_init();
  ms7200_output_port_init(g_ms7200_output_mode, 0);
  // The EDID is loaded while hot plug is low.
  ms7200_set_hot_plug(0, &g_ms7200_edid);
}

void hi_ms7200_hdmi_service() {
  // Hot plug follows the source's +5 V.
  ms7200_set_hot_plug(ms7200_5v_present(), nullptr);
  service_clock();
  if (g_u16_tmds_clk < kMs7200MinTmdsClk) return;
  service_timing_events();
  if (!g_b_timing_stable) {
    service_unstable();
  } else {
    service_stable();
  }
}

void hi_ms7200_hdmi_thread_step() {
  hi_ms7200_hdmi_service();
  if (!dev_is_tx(g_device.dev_type) || g_timing_stable_event != 1) return;
  Ms7200VideoInfo fresh;
  ms7200_read_video_info(&fresh);
  LOG_NOTICE("get main vic = %d, my get vic = %d\n", g_rx_video_info.vic, fresh.vic);
  if (fresh.vic == g_rx_video_info.vic) g_device.ms7200_vic = fresh.vic;
  g_timing_stable_event = 0;
}

void hi_ms7200_hdmi_dump_regs() {
  static constexpr uint16_t kRegs[] = {0x0000, 0x0001, 0x0002, 0x1000, 0x1001};
  for (uint16_t reg : kRegs) LOG_INFO("value = 0x%x \n", ms7200_mpi_read(kMs7200Addr, reg));
  for (uint16_t reg : {uint16_t{0x0003}, uint16_t{0x1000}}) {
    ms7200_mpi_write(kMs7200Addr, reg, 0x5A);
    LOG_INFO("value = 0x%x \n", ms7200_mpi_read(kMs7200Addr, reg));
  }
  uint8_t burst[4] = {};
  ms7200_mpi_burst_read(kMs7200Addr, 0x1000, 4, burst);
  log_burst(burst);
  static constexpr uint8_t kPattern[4] = {0x5A, 0xA5, 0x69, 0x96};
  ms7200_mpi_burst_write(kMs7200Addr, 0x20B0, 4, kPattern);
  uint8_t back[4] = {};
  ms7200_mpi_burst_read(kMs7200Addr, 0x20B0, 4, back);
  log_burst(back);
}
