// The receiver's display: it makes the moves of what its HDMI output shows. The output
// window (video layer 0, window 0) shows processing group 0 (the decoded stream) or group 1
// (the standby picture with a text over it). The video feeder, the output set-up and its
// teardown, the station manager and the on-screen text thread do not move the window
// between the groups or write the display flags themselves: each asks for a move with its
// event, and the display makes it under its lock. Beside it, set-up and teardown steps bind
// and unbind the window directly: the text set-up (hal_osd_init, through OsdVpssBindVoCh,
// puts group 1 on it once more), the JPEG-only decode variant (hal_vdec_jpg_init), the
// output's teardown (hal_vo_exit) and the decode path's teardown and format reset.
//
// Screens and moves (bars: the link's signal bars at a no-video event):
//   stream       --no video, bars--> standby "Connected to transmitter"
//   stream       --no video, none--> standby "Connecting to Transmitter" (the text thread)
//   standby      --frame-->          stream
//   standby conn --no video, none--> standby connecting; connecting --bars--> connected
//   any on       --output stopped--> off (the output is being rebuilt)
//   off          --output up-->      standby connecting (the no-video event a second
//                                    later gives the connected text when the link has bars)
//   any on       --link lost-->      standby connecting (off: the connecting texts are
//                                    asked for, the output's set-up brings the picture)
// Every standby screen has its picture sent with its text (the connected text's move sends
// it, the text thread sends it with each connecting text), so an output that is set up again
// never stays on its bare background.
//
// The owner makes its moves with the platform's routines: the window's binds
// (SAMPLE_COMM_VO_BindVpss, SAMPLE_COMM_VO_UnBindVpss), the text over the standby picture
// (hal_text_show, the body of setRgnOsd, on region 1 of group 1) and the standby picture
// (SAMPLE_COMM_VDEC_SendBlackPicture for the text thread, sample_vdec_send_black_picture_unpaced for the other moves).
#pragma once

#include <cstdint>

enum RxScreen : int32_t {
  RX_SCREEN_OFF = 0,                 // the output is stopped
  RX_SCREEN_STANDBY_CONNECTING = 1,  // standby picture, the text thread's connecting texts
  RX_SCREEN_STANDBY_CONNECTED = 2,   // standby picture, "Connected to transmitter"
  RX_SCREEN_STREAM = 3,              // the decoded stream
};

enum RxDisplayEvent : int32_t {
  RX_DISPLAY_FRAME = 0,           // the feeder sends a decodable frame
  RX_DISPLAY_NO_VIDEO = 1,        // the feeder found no frame for its idle time
  RX_DISPLAY_OUTPUT_STOPPED = 2,  // the output is torn down (a format reset, the teardown)
  RX_DISPLAY_OUTPUT_UP = 3,       // the output is set up again
  RX_DISPLAY_LINK_LOST = 4,       // the link to the transmitter is being made again
};

// What one move does, in this order: the window to a group, the text, the picture.
struct RxDisplayMove {
  RxScreen to = RX_SCREEN_OFF;
  int32_t bind_group = -1;          // -1: the window stays; else the group it shows now
  bool connected_text = false;      // "Connected to transmitter" drawn over the standby picture
  bool black_picture = false;       // the standby picture sent again (it carries the text)
  int32_t osd_connecting = -1;      // -1: left; else the text thread's flag
};

// The move for an event on a screen (no effect of its own).
RxDisplayMove rx_display_plan(RxScreen from, RxDisplayEvent event, int bars);

// Makes the move for the event and returns the screen after it. `bars` counts for
// RX_DISPLAY_NO_VIDEO only.
RxScreen rx_display_event(RxDisplayEvent event, int bars = 0);
RxScreen rx_display_screen();
// True while the text thread is to cycle its connecting texts.
bool rx_display_wants_connecting_text();
// The text thread's move: draws one connecting text over the standby picture and sends the
// picture again, only while the connecting texts are wanted; false (nothing drawn) else.
bool rx_display_connecting_text(const char* text, int point_size, int x, int y);
// Back to the start (the output is off), for a new pipeline.
void rx_display_reset(RxScreen screen = RX_SCREEN_OFF);
