#include "hal/hi3520dv400/hi3520d_hal_display.h"

#include <mutex>

#include "common/device_state.h"
#include "hal/hi3520dv400/hi3520d_hal_text.h"
#include "hal/hi3520dv400/sample_comm_vdec.h"
#include "hal/hi3520dv400/sample_comm_vo.h"

namespace {

// The output window (video layer 0, window 0) and the two groups it can show, each from its
// channel 0.
constexpr int32_t VO_LAYER = 0;
constexpr int32_t VO_WINDOW = 0;
constexpr int32_t GRP_STREAM = 0;
constexpr int32_t GRP_PICTURE = 1;
constexpr int32_t VPSS_CHN = 0;

constexpr char CONNECTED_TEXT[] = "Connected to transmitter";
constexpr int OSD_REGION = 1;
constexpr int OSD_POINT_SIZE = 50;
constexpr int OSD_X = 1000;
constexpr int OSD_Y = 900;

// The screen and every move on it: one at a time.
std::mutex g_display_lock;
RxScreen g_screen = RX_SCREEN_OFF;

// The moves are the platform's calls: the window's binds, the region's text, the picture
// decoder's send.
void vo_bind(int32_t grp) { SAMPLE_COMM_VO_BindVpss(VO_LAYER, VO_WINDOW, grp, VPSS_CHN); }
void vo_unbind(int32_t grp) { SAMPLE_COMM_VO_UnBindVpss(VO_LAYER, VO_WINDOW, grp, VPSS_CHN); }
void osd_text(const char* text, int point_size, int x, int y) {
  hal_text_show(OSD_REGION, GRP_PICTURE, text, point_size, x, y);
}
// paced: the sender's pause of a second after the picture (the text thread's pace between
// its texts); a move made for the video feeder sends it without, so that the feeder goes
// on taking frames at once.
void black_picture(bool paced) {
  if (paced) {
    SAMPLE_COMM_VDEC_SendBlackPicture();
  } else {
    sample_vdec_send_black_picture_unpaced();
  }
}

bool on_standby(RxScreen s) { return s == RX_SCREEN_STANDBY_CONNECTING || s == RX_SCREEN_STANDBY_CONNECTED; }

// The flags the others read (the standby picture's sender, the panel) follow the screen.
void publish(RxScreen s) { g_device.show_picture = s == RX_SCREEN_STREAM ? 0 : 1; }

}  // namespace

RxDisplayMove rx_display_plan(RxScreen from, RxDisplayEvent event, int bars) {
  RxDisplayMove m;
  m.to = from;
  switch (event) {
    case RX_DISPLAY_FRAME:
      // Only a screen that is on can show the stream; the stream stays as it is.
      if (on_standby(from)) {
        m.to = RX_SCREEN_STREAM;
        m.bind_group = GRP_STREAM;
        m.osd_connecting = 0;
      }
      break;
    case RX_DISPLAY_NO_VIDEO:
      if (from == RX_SCREEN_OFF) break;
      if (bars != 0) {
        if (from == RX_SCREEN_STANDBY_CONNECTED) break;  // the text once per idle spell
        m.to = RX_SCREEN_STANDBY_CONNECTED;
        m.connected_text = true;
        m.black_picture = true;
        m.osd_connecting = 0;
      } else {
        if (from == RX_SCREEN_STANDBY_CONNECTING) break;  // the text thread goes on
        m.to = RX_SCREEN_STANDBY_CONNECTING;
        m.osd_connecting = 1;
      }
      if (from == RX_SCREEN_STREAM) m.bind_group = GRP_PICTURE;
      break;
    case RX_DISPLAY_OUTPUT_STOPPED:
      m.to = RX_SCREEN_OFF;
      break;
    case RX_DISPLAY_OUTPUT_UP:
      // A new output shows nothing yet: the window goes to the standby picture, whose text
      // thread sends the picture with its texts until a frame or a no-video event moves on.
      m.to = RX_SCREEN_STANDBY_CONNECTING;
      m.bind_group = GRP_PICTURE;
      m.osd_connecting = 1;
      break;
    case RX_DISPLAY_LINK_LOST:
      m.osd_connecting = 1;
      if (from == RX_SCREEN_OFF) break;  // the output's set-up brings the standby picture
      m.to = RX_SCREEN_STANDBY_CONNECTING;
      if (from == RX_SCREEN_STREAM) m.bind_group = GRP_PICTURE;
      break;
  }
  return m;
}

RxScreen rx_display_event(RxDisplayEvent event, int bars) {
  RxDisplayMove m;
  {
    std::lock_guard<std::mutex> guard(g_display_lock);
    m = rx_display_plan(g_screen, event, bars);
    if (m.bind_group >= 0) {
      vo_unbind(m.bind_group == GRP_STREAM ? GRP_PICTURE : GRP_STREAM);
      vo_bind(m.bind_group);
    }
    if (m.osd_connecting >= 0) g_device.osd_connecting = m.osd_connecting;
    if (m.connected_text) osd_text(CONNECTED_TEXT, OSD_POINT_SIZE, OSD_X, OSD_Y);
    g_screen = m.to;
    publish(g_screen);
  }
  // The picture's send waits for the decoder to take it: outside the lock, so that no move
  // waits behind it (a picture that lands after the window moved on is never shown). The
  // caller (the video feeder) does not wait out the sender's pause: a stream that comes back
  // within that second would overflow the FIFO, whose frames up to the next key frame (two
  // seconds away) would then be lost, and the empty FIFO meanwhile would bring the standby
  // picture back again.
  if (m.black_picture) black_picture(false);
  return m.to;
}

RxScreen rx_display_screen() {
  std::lock_guard<std::mutex> guard(g_display_lock);
  return g_screen;
}

bool rx_display_wants_connecting_text() {
  std::lock_guard<std::mutex> guard(g_display_lock);
  return g_screen == RX_SCREEN_STANDBY_CONNECTING && g_device.osd_connecting == 1;
}

bool rx_display_connecting_text(const char* text, int point_size, int x, int y) {
  {
    std::lock_guard<std::mutex> guard(g_display_lock);
    if (g_screen != RX_SCREEN_STANDBY_CONNECTING || g_device.osd_connecting != 1) return false;
    osd_text(text, point_size, x, y);
  }
  // The standby picture goes through its group once more and carries the new text; the
  // sender's pause after it is the text's time on the screen.
  black_picture(true);
  return true;
}

void rx_display_reset(RxScreen screen) {
  std::lock_guard<std::mutex> guard(g_display_lock);
  g_screen = screen;
  if (screen == RX_SCREEN_STANDBY_CONNECTING) g_device.osd_connecting = 1;
  if (screen == RX_SCREEN_STANDBY_CONNECTED || screen == RX_SCREEN_STREAM) g_device.osd_connecting = 0;
  publish(screen);
}
