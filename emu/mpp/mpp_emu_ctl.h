// Control side of the emulated media platform, for tests, tools and benchmarks.
// Nothing under src/ includes this.
//
// What the emulation is: the calls of src/port/mpp/ on a PC, with the platform's rules
// (units, bindings, refusals, result codes 0xA0MM8xxx) and real frames on real threads:
//  - VI: a synthetic capture source at the world file's input format and frame rate:
//    eight colour bars (white, yellow, cyan, green, magenta, red, blue, black, each W/8
//    wide; 75 % levels) with a little luma noise, a white vertical bar moving in the lowest
//    quarter of the picture, and the time code below in the top-left corner. Pictures have
//    the channel's destination size and come at the world's input rate (the field rate of
//    an interlaced input), none while the world has no input or while the channel's capture
//    window and scan mode are not the input's (see mpp_emu_vi_chn_state); the channel's own
//    frame-rate control then keeps dst of every src frames.
//  - VPSS scales to what each bound consumer wants (libswscale); its pre-scale and crop
//    are checked and kept, not applied. VENC is libx264 for H.264 and libjpeg for JPEG. VO
//    composes its windows, reads the time code of every frame it shows, and writes
//    $KV_ROOT/emu/vo0.png once a second and on exit; $KV_ROOT/emu/stats holds the counters.
//  - VENC: the channel's profile, CBR in x264's kbit/s (1000 bit), VBV maximum rate and
//    buffer equal to the bit rate, GOP from the attributes (GOP modes 0 to 2, normal, dual
//    and smart P, are kept; all encode as normal P), no B-frames, zero latency, SPS and PPS
//    before every IDR, no AUD, each NAL unit a pack with a 4-byte start code; at most one
//    frame is held between GetStream and ReleaseStream. libx264 runs its fastest
//    analysis with CAVLC and four slices per picture, so that it keeps 1080p45 with room
//    to spare on two cores. JPEG channels (payload 26, no rate control) encode each picture
//    at the channel's size as one baseline JFIF file (quality 90) in one pack. Other payload
//    types are refused (UNSUPPORTED). A channel takes pictures from its binding and from
//    mpp_venc_send_frame (semi-planar 4:2:0 at the channel's size, read from physical
//    memory at the record's addresses); StartRecvPicEx(n) lets n more in, then none.
//  - Physical memory is one sparse file: pool blocks live in it, and so do the screen
//    frames VO lends out, so a picture handed to a unit is read where its record says.
//  - VDEC: H.264 channels on libavcodec, JPEG and MJPEG channels on libjpeg. A send
//    decodes in the caller's thread: each frame sent is one packet to the decoder (no
//    parser, low delay, slice threads only), and its picture goes at once to the unit bound
//    to the channel, so a send returns after its picture is on its way; nothing is held
//    back. A frame may come in pieces (the last with end_of_frame). Refused: sends while
//    the channel does not receive (WRONG_STATE), pictures above the channel's size
//    (BAD_ATTR), data the decoder cannot read, libjpeg's warnings included (UNSUPPORTED),
//    a frame above the stream buffer (FULL). Channels need the decoder's module pool
//    (MPP_VB_USER_VDEC) with blocks of one picture (NO_MEMORY otherwise).
//  - RGN: overlay regions of ARGB8888 and covers on VPSS group channels. A group blends
//    each shown region attached to a channel into a copy of the picture it hands on
//    through that channel: the pixel's alpha scaled by the region's fg_alpha, at the
//    region's position in the group's input picture, clipped to it; pixels outside the
//    bitmap show nothing. A cover paints its rectangle opaque in its colour (0xRRGGBB).
//    Attachments, like bindings, stay while the group is made again.
//  - VO screen frames and write-back: a layer's screen frame is what the device the layer
//    shows on composes now (every enabled layer of it, as mpp_emu_vo_snapshot gives it), at
//    the device's size, semi-planar 4:2:0, lent until released (8 at most; refused while
//    that device is off). The write-back (id 0) composes its source device (device 0 until
//    SetWbcSource) at its target size and frame rate (1..60; 4:2:0 only) while enabled and
//    the device is on, and hands each picture along the bindings from {VO, 0, 0} to VO
//    windows and VENC channels.
//  - SYS: HI_MPI_SYS_SetMemConf records the zone of each unit (names of at most 15
//    characters) once the system is up; there is one memory, so zones change nothing else.
//  - HDMI reports hot-plug events 16 and 17 on its "HI_HDMI_Event" thread from the world
//    file's sink_plugged: 16 once the callback is registered while a sink is plugged and on
//    every plug, 17 on every unplug.
//  - Audio: AI devices make frames of the attributes' points per frame (16-bit, stereo or
//    mono) at the device's sample rate, stamped with their capture time, from the world's
//    [audio] sources (hdmi_in on AI 0, silent while the input has no signal; mic_in on AI 1);
//    each enabled channel keeps the newest user_frame_depth frames (none before it is set) and
//    its descriptor is readable while one waits. AO devices take one frame of each enabled
//    channel per frame time on the device's own clock (a frame time whose queue is empty
//    plays nothing and the next frame plays at the next frame time: an underrun does not
//    move the clock; a world [audio] aoN_stall stops the device's clock for a while), mix
//    them and append them to $KV_ROOT/emu/ao<dev>.wav (16-bit
//    stereo; header sizes brought up to date four times a second and at the device's end;
//    the file starts afresh when it reaches its cap). AENC channels run the registered
//    encoder in the thread that sends the frame; ADEC channels run the registered decoder on
//    their "hi_Adec_Dec" thread and hand each decoded frame to the bound AO (waiting up to
//    1 s for room). A decoder failure drops what is buffered; ClearChnBuf resets the decoder.
//    The codec tables hold 20 codecs each and outlive mpp_sys_exit (mpp_emu_reset clears them).
//  - mpp_sys_exit ends every video unit and binding (not the HDMI transmitter, not the
//    audio codec registrations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- life ----

// Ends everything the platform holds (units, bindings, pools, threads, HDMI) and clears
// faults, call counts and frame counters. Tests call it before their root goes away.
void mpp_emu_reset();

// ---- fault injection ----

// The nth call (counted from 1, from now on) of the named platform call (its exact name,
// "HI_MPI_VO_EnableVideoLayer", "mpp_hdmi_init") fails with code, and so do the following
// times - 1 calls. The failing call does nothing else.
void mpp_emu_fail_call(const char* call, int nth, uint32_t code, int times = 1);
void mpp_emu_clear_faults();
// How often a platform call was made since the last reset.
int mpp_emu_call_count(const char* call);

// ---- decoder taps ----

struct VdecStream;
struct AudioStream;
// A tap takes a decoder's sends in place of the emulated decoder: each HI_MPI_VDEC_SendStream
// (HI_MPI_ADEC_SendStream), once past its fault check, goes to the tap with its arguments and
// returns what the tap returns; the emulated decoder sees nothing of it. A test records
// with it what a feeder hands the decoders, and answers as the platform would. nullptr
// gives the sends back to the emulated decoders; mpp_emu_reset removes the taps.
using MppEmuVdecTap = int32_t (*)(int32_t chn, const VdecStream* stream, int32_t timeout_ms);
using MppEmuAdecTap = int32_t (*)(int32_t chn, const AudioStream* stream, int32_t block);
void mpp_emu_tap_vdec_send(MppEmuVdecTap tap);
void mpp_emu_tap_adec_send(MppEmuAdecTap tap);
// The last picture a decoder channel handed on, as NV12 (its luma rows, then its chroma
// rows, stride = width); false when the channel does not exist or has made none yet.
bool mpp_emu_vdec_picture(int32_t chn, std::vector<uint8_t>* nv12, int* width, int* height);

// ---- binding and region taps ----

struct MppChn;
struct RgnChnAttr;
struct RgnBitmap;
// As the decoder taps: a tap takes the calls in place of the emulated platform. Each
// HI_MPI_SYS_Bind (bind true) and HI_MPI_SYS_UnBind (bind false), once past its fault check,
// goes to the bind tap; each mpp_rgn_set_display_attr and HI_MPI_RGN_SetBitMap to its region
// tap. The call returns what the tap returns and leaves the platform's bindings and regions
// as they are. A test reads with them the moves of the receiver's display (its window's
// binds, the text it places and draws). nullptr gives the calls back to the platform;
// mpp_emu_reset removes the taps.
using MppEmuBindTap = int32_t (*)(bool bind, const MppChn* src, const MppChn* dest);
using MppEmuRgnPlaceTap = int32_t (*)(int32_t handle, const MppChn* chn, const RgnChnAttr* attr);
using MppEmuRgnBitmapTap = int32_t (*)(int32_t handle, const RgnBitmap* bitmap);
void mpp_emu_tap_sys_bind(MppEmuBindTap tap);
void mpp_emu_tap_rgn_display_attr(MppEmuRgnPlaceTap tap);
void mpp_emu_tap_rgn_bitmap(MppEmuRgnBitmapTap tap);

// ---- counters ----

// Live units of one module (MPP_MOD_*), or of all modules with -1: VB pools, the system,
// VI devices and enabled channels, VPSS groups, VENC channels, VO devices, layers and
// windows that are enabled, an open HDMI, RGN regions, VDEC channels, audio units.
int mpp_emu_live_units(int32_t mod_id = -1);
// Bindings in force.
int mpp_emu_binding_count();
// Human-readable list of the live units and bindings (for failure messages).
std::string mpp_emu_describe();

// What $KV_ROOT/emu/stats holds, one "name=value" line each: captured, encoded, shown,
// dropped, latency_us, shown_stream, last_frame, lost.
struct MppEmuStats {
  uint64_t captured;   // frames made by VI channels
  uint64_t encoded;    // frames encoded by VENC channels
  uint64_t shown;      // frames that reached an enabled VO window
  uint64_t dropped;    // frames dropped anywhere (full queues, frame-rate control excluded)
  // Of those, captured pictures dropped on their way to an encoder (a processing group's or
  // an encoder's input queue full, a picture larger than a group takes): pictures a viewer
  // never sees, although the encoder's own frame-rate control meant them to go on.
  uint64_t capture_dropped;
  // Capture-to-display of the last frame shown (now minus the capture time of its time
  // code, CLOCK_MONOTONIC); -1 when none, or when the last frame shown had no time code.
  int64_t latency_us;
  int64_t last_frame_shown;  // frame number read from the last frame shown; -1 likewise
  uint64_t shown_stream;     // frames shown that an H.264 decoder channel made (no stills)
  // Frame numbers a window skipped beyond the capture's design (45 of every 60 frames go
  // on: one number of every four may be missing; which one depends on when the encoder
  // started, so a missing number at least four after the last such drop is taken as it).
  // A frame without a time code, or a number below the last, starts the count afresh.
  uint64_t lost;
};
MppEmuStats mpp_emu_stats();

// The destination frame-rate control of capture and encoder channels: whether frame n (from
// 0, counted from the channel's start) goes on when dst of every src frames are kept, spread
// evenly. 60 to 45 keeps frames 0, 2, 3, 4, 6, 7, 8, ...: one of every four goes, always the
// second. A rate of 0 or less, or dst >= src, keeps every frame.
bool mpp_emu_frame_rate_keeps(int src, int dst, uint64_t n);

// The frame numbers missing beyond the capture's design in a sequence of pictures shown, in
// the order shown, by the rule of the stats file's "lost": what a benchmark counts over the
// pictures of its own window.
uint64_t mpp_emu_lost_beyond_design(const std::vector<uint32_t>& shown);

// ---- processing groups ----

struct VpssPreScale;
struct VpssCropInfo;
// The pre-scale and crop last set on a group (kept with it, not applied to its pictures);
// false when the group does not exist.
bool mpp_emu_vpss_settings(int grp, VpssPreScale* pre_scale, VpssCropInfo* crop);

// ---- capture source ----

// Luma noise amplitude of the synthetic picture (default 3; 0 gives a clean picture).
void mpp_emu_vi_set_noise(int amplitude);
// The colour (R, G, B, full range) of the bar at column x of a picture of width w.
void mpp_emu_vi_bar_rgb(int x, int w, uint8_t rgb[3]);

// Whether an enabled VI channel makes pictures now, and why not. It does while the world's
// input is present and the channel's capture window is the whole input picture, x = y = 0,
// the input's width and its frame height (an interlaced input's two fields together, the
// world's height), and its scan mode is the input's (the channel's 1 progressive, 0
// interlaced). Otherwise it makes none, as with no signal, until the world changes or the
// channel is set up again: so a missed re-initialisation after an input change shows as no
// picture. The frame rate is not compared: the world's rate drives the pictures.
// receiver_off: the input fits, but the HDMI receiver's output does not carry it (the
// receiver is not set up for it, or its output is off).
enum class MppEmuViFit { disabled, delivering, no_signal, size_mismatch, scan_mismatch, receiver_off };
struct MppEmuViChnState {
  MppEmuViFit fit;  // what the capture thread found at its last pass (disabled: no thread)
  // Passes of the capture thread: one per picture made and one per wait for an input that
  // fits (at most 100 ms each; a world change ends the wait). A pass that starts after
  // emu_world_sync() returned sees that world, so two more passes than counted then mean
  // that fit tells of it.
  uint64_t passes;
  uint64_t frames;  // pictures the channel made since it was enabled
};
// False for a channel number outside the platform's (or no out).
bool mpp_emu_vi_chn_state(int chn, MppEmuViChnState* out);
const char* mpp_emu_vi_fit_name(MppEmuViFit fit);

// ---- time code ----
// Squares of side S = W / 80 in two rows from (S, S): row 0 the 64-bit capture time in
// microseconds of CLOCK_MONOTONIC, most significant bit first; row 1 the 32-bit frame
// number and then its complement. 1 is luma 235, 0 luma 16, chroma neutral.

// Writes the code into an NV12 picture (luma plane, interleaved chroma plane).
void mpp_emu_timecode_write(uint8_t* luma, int luma_stride, uint8_t* chroma,
                            int chroma_stride, int width, int height, uint64_t time_us,
                            uint32_t frame_no);
// Reads the code from a luma plane; false when the picture holds none (complement wrong).
bool mpp_emu_timecode_read(const uint8_t* luma, int luma_stride, int width, int height,
                           uint64_t* time_us, uint32_t* frame_no);
// The same from a packed RGB24 picture (what the VO composes, what vo0.png holds).
bool mpp_emu_timecode_read_rgb(const uint8_t* rgb, int rgb_stride, int width, int height,
                               uint64_t* time_us, uint32_t* frame_no);

// ---- video output ----

// What VO device dev shows now, composed as RGB24 (width * 3 bytes per row). False when the
// device was never set up.
bool mpp_emu_vo_snapshot(int dev, std::vector<uint8_t>* rgb, int* width, int* height);
// Writes $KV_ROOT/emu/vo0.png and $KV_ROOT/emu/stats now.
void mpp_emu_vo_write_files();
// Frame numbers read from the time code of the last frames that windows showed (at most
// 1024, oldest first) since the last reset or system exit; frames without a readable code
// are left out.
std::vector<uint32_t> mpp_emu_vo_frames_shown();
// How often the two files have been written (by the once-a-second writer, on exit or by
// mpp_emu_vo_write_files). It only grows, across resets too: a test that needs "written
// once more after now" reads it and waits for it to pass that value by two (the write
// that may be under way counts once).
uint64_t mpp_emu_vo_files_written();
// Pictures the write-back handed on since the process started (it only grows).
uint64_t mpp_emu_vo_wbc_frames();
// Screen frames lent out and not released.
int mpp_emu_vo_screen_frames_lent();
// Reads a PNG file into RGB24; false when it cannot be read.
bool mpp_emu_read_png(const std::string& path, std::vector<uint8_t>* rgb, int* width,
                      int* height);

// ---- encoder ----

// What libx264 itself runs with, read back from the encoder once it is open.
struct MppEmuX264Params {
  int bitrate_kbps;      // average rate (0 with a constant QP)
  int vbv_max_kbps;
  int vbv_buffer_kbit;
  int keyint_max;        // IDR every this many pictures (no scene-cut IDRs)
  int bframes;
  int fps_num, fps_den;
  int threads;           // each picture is cut into this many slices, encoded side by side
  bool cabac;            // false: CAVLC
  bool annexb;
  bool repeat_headers;   // SPS and PPS before every IDR
  bool aud;
  int delayed_frames;    // pictures the encoder may hold back (0: one in, one out)
};

// What a VENC channel's encoder was opened with (libx264, or libjpeg for a JPEG channel).
struct MppEmuVencInfo {
  int width;
  int height;
  int profile;       // 0 baseline, 1 main, 2 high
  int gop;
  int src_frame_rate;
  int dst_frame_rate;
  int bitrate_kbps;  // bit rate = VBV maximum rate = VBV buffer
  bool receiving;
  int pictures_left;  // pictures a StartRecvPicEx still lets in; -1 no limit
  bool jpeg;          // a JPEG channel (no libx264 encoder: x264 is all 0)
  uint64_t frames_encoded;
  MppEmuX264Params x264;
};
bool mpp_emu_venc_info(int chn, MppEmuVencInfo* info);

// One encoded picture of a VENC channel.
struct MppEmuEncodeRecord {
  uint32_t frame_no;   // the capture frame number of the picture
  uint32_t encode_us;  // wall time libx264 took for it
  uint32_t bytes;      // size of the access unit, start codes included
};
// The last encodes of a VENC channel (at most 1024, oldest first); false when the channel
// does not exist.
bool mpp_emu_venc_encodes(int chn, std::vector<MppEmuEncodeRecord>* out);

// ---- HDMI ----

// Events sent to the registered callback since the last reset (16 hot-plug, 17 unplug).
int mpp_emu_hdmi_events_sent(uint32_t event);
bool mpp_emu_hdmi_started();

// ---- audio ----

// Most bytes of samples $KV_ROOT/emu/ao0.wav and ao1.wav hold (default 32 MiB, at least
// 4096): an output that reaches it starts its file afresh. Taken when an AO device is enabled.
void mpp_emu_ao_set_wav_cap(uint64_t bytes);

// ---- memory zones ----

// The zone HI_MPI_SYS_SetMemConf put a unit into ("" the default zone); false when none was
// set for it since the system started.
bool mpp_emu_mem_zone(const MppChn& unit, std::string* zone);
// Units with a zone set.
int mpp_emu_mem_zone_count();

// ---- buffer pools ----

// Bytes of the common pools the last HI_MPI_VB_Init accounted for.
uint64_t mpp_emu_vb_pool_bytes();
// Media memory the pools may take (default 384 MiB); a larger configuration fails to init.
void mpp_emu_set_mmz_limit(uint64_t bytes);
