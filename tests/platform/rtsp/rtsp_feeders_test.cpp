// The receiver's decoder feeders and link monitor: the video feeder's passes driven with the
// time (the stream's start, the idle second, the texts, the relay's frame types, frames too
// short to look into), the audio feeder's gate, the ping thread's link levels from ping's
// output, its restarts against the emulated ping, and the emulated ping's replies. What the
// feeders do outside themselves is read where it lands: the decoders' sends and the
// display's moves at the emulated board, the DESCRIBE at a scripted RTSP peer.
#include "platform/rtsp/rtsp_feeders.h"
#include "hal/hi3520dv400/hi3520d_hal_display.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/network_sta_manage.h"
#include "emu/emu.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "emu/net/air.h"
#include "emu/net/net.h"
#include "emu/world/world.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtspclient.h"
#include "port/mpp/mpp.h"
#include "port/port.h"
#include "tests/hal/display_moves.h"
#include "tests/platform/rtsp/rtsp_script_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kDeadline = 20s;

// ---- what the feeders call, recorded ----
std::mutex g_calls_lock;
std::vector<std::string> g_calls;
int32_t g_vdec_result = 0;

void record(const std::string& call) {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  g_calls.push_back(call);
}
std::vector<std::string> take_calls() {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  std::vector<std::string> out;
  out.swap(g_calls);
  return out;
}
size_t calls_starting(const std::string& prefix) {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  size_t n = 0;
  for (auto& c : g_calls) n += c.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// What the video and audio feeders hand the decoders, taken at the emulated board; the
// display's standby picture among them is its move "black picture".
int32_t record_vdec_send(int32_t chn, const VdecStream* s, int32_t timeout) {
  const std::string picture = DisplayMovesAtTheBoard::picture_send(chn, s, timeout);
  if (!picture.empty()) {
    record(picture);
    return 0;
  }
  char nal[8];
  std::snprintf(nal, sizeof nal, "%02x", s->len > 4 ? s->addr[4] : 0);
  record("vdec " + std::to_string(chn) + " " + std::to_string(s->len) + " bytes nal " + nal +
         " pts " + std::to_string(s->pts) + " eof " + std::to_string(s->end_of_frame) + " eos " +
         std::to_string(s->end_of_stream) + " wait " + std::to_string(timeout));
  return g_vdec_result;
}
int32_t record_adec_send(int32_t chn, const AudioStream* s, int32_t block) {
  record("adec " + std::to_string(chn) + " " + std::to_string(s->u32Len) + " bytes seq " + std::to_string(s->seq) +
         " pts " + std::to_string(s->pts) + " block " + std::to_string(block) + " first " +
         std::to_string(s->u32Len ? s->addr[0] : 0));
  return 0;
}

// Access units as the reassembly hands them over (4-byte start codes).
Bytes nal(std::initializer_list<uint8_t> body) {
  Bytes b = {0, 0, 0, 1};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kSps = nal({0x67, 0x64, 0x00, 0x28, 0xac});
const Bytes kPps = nal({0x68, 0xee, 0x3c, 0xb0});
const Bytes kIdr = nal({0x65, 0x88, 0x84, 0x00, 0x33});
const Bytes kSlice = nal({0x41, 0x9a, 0x02, 0x04});
const Bytes kSei = nal({0x06, 0x05, 0x02, 0x11, 0x80});
const Bytes kKeyUnit = cat({kSps, kPps, kIdr});  // 23 bytes
const Bytes kStartCodeOnly = {0, 0, 0, 1};

// The transmitter's RTSP server that the feeders' DESCRIBE reaches over the client's
// connection: a scripted peer on loopback that notes each request it gets among the calls
// (a DESCRIBE as "describe") before it answers with its default reply.
class DescribePeer {
 public:
  DescribePeer() {
    server_.set_reply([](const ScriptedRequest& r) {
      record(r.method == "DESCRIBE" ? "describe" : "request " + r.method);
      return ScriptedRtspServer::default_reply(r, r.cseq);
    });
  }
  ~DescribePeer() {
    if (fd_ >= 0) close(fd_);
  }
  DescribePeer(const DescribePeer&) = delete;
  DescribePeer& operator=(const DescribePeer&) = delete;
  // The client's connection to the peer, as a playing client has it.
  void connect_client() {
    ASSERT_TRUE(server_.ok());
    if (fd_ < 0) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd_, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server_.port());
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    }
    g_rtspclient_fd = fd_;
    g_rtspclient_state = RTSP_CLIENT_PLAYING;
  }
  void disconnect_client() {
    g_rtspclient_state = RTSP_CLIENT_IDLE;
    g_rtspclient_fd = -1;
  }

 private:
  ScriptedRtspServer server_{"127.0.0.1", 0};
  int fd_ = -1;
};

class Feeders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(peer_.connect_client());
    // The display's moves, read at the emulated board.
    moves_.reset();
    moves_ = std::make_unique<DisplayMovesAtTheBoard>(record, std::vector<DisplayMovesAtTheBoard::Text>{
                                                                  {"Connected to transmitter", 50}});
    ASSERT_TRUE(moves_->ready(1)) << "the text renders with the unit's font and the standby picture is there";
    mpp_emu_tap_vdec_send(record_vdec_send);
    mpp_emu_tap_adec_send(record_adec_send);
    take_calls();
    set_bars(0);
    g_vdec_result = 0;
    ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
    ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
    ASSERT_EQ(ringfifo_relay_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
    video_.buffer = video_buf_.data();
    audio_.buffer = audio_buf_.data();
    g_device.vdec_ready = 1;
    rx_display_reset(RX_SCREEN_STANDBY_CONNECTING);  // the standby picture, no text drawn yet
    g_device.vo_bind_stream = 0;
    g_device.stream_active = 0;
    g_video_started = 0;
  }
  void TearDown() override {
    peer_.disconnect_client();
    moves_.reset();
    mpp_emu_tap_vdec_send(nullptr);
    mpp_emu_tap_adec_send(nullptr);
    emu_net_reset_interfaces();
    ringfifo_video_free();
    ringfifo_audio_free();
    ringfifo_relay_video_free();
  }
  // The signal bars the feeders read from the station side, made at the emulated board: a
  // receiver whose link is down has none; a linked one has its radio's, from the world's
  // signal level (a pinned wlan0 answers the wireless statistics).
  void set_bars(int bars) {
    g_device.dev_type = DEV_RX;
    g_device.wifi_mode = WIFI_MODE_STA;
    g_device.link_ok = bars > 0 ? 1 : 0;
    if (bars > 0) {
      static const int kDbm[] = {-130, -110, -95, -80, -70, -50};
      emu_net_set_interface("wlan0", true, 0);
      write_file(emu_world_file(), "[link]\nsignal_dbm = " + std::to_string(kDbm[bars]) + "\n");
      ASSERT_TRUE(emu_world_sync());
    }
    ASSERT_EQ(network_sta_get_signal_level(), bars);
  }
  // The relay ring's frames (size, type), taken out.
  std::vector<std::pair<int32_t, int32_t>> relayed() {
    std::vector<std::pair<int32_t, int32_t>> out;
    VideoFifoSlot s{};
    while (ringfifo_relay_video_get(&s) > 0) out.emplace_back(s.size, s.frame_type);
    return out;
  }

  TempRoot root_;  // the world file the signal level comes from, the unit's font and standby picture
  DescribePeer peer_;
  std::unique_ptr<DisplayMovesAtTheBoard> moves_;
  std::vector<uint8_t> video_buf_ = std::vector<uint8_t>(FEEDER_VIDEO_BUFFER_BYTES);
  std::vector<uint8_t> audio_buf_ = std::vector<uint8_t>(FEEDER_AUDIO_BUFFER_BYTES);
  VideoFeederState video_;
  AudioFeederState audio_;
};

const std::string kToPicture[] = {"unbind 0/0 grp 0/0", "bind 0/0 grp 1/0"};
const std::string kToStream[] = {"unbind 0/0 grp 1/0", "bind 0/0 grp 0/0"};
const std::string kConnectedText[] = {"osd 1/1 \"Connected to transmitter\" 50 at 1000,900", "black picture"};

std::vector<std::string> seq(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<std::string> v(const std::string (&a)[2]) { return {a[0], a[1]}; }
std::string vdec(size_t len, const char* nal_hex) {
  return "vdec 0 " + std::to_string(len) + " bytes nal " + nal_hex + " pts 0 eof 1 eos 0 wait 1";
}

// One pass of the video feeder: the world before it, the time, and what it must do.
struct Pass {
  const char* what;
  uint32_t at_ms;
  Bytes put;            // a frame put into g_video_fifo before the pass (empty: none)
  bool stale_sps = false;  // the slot the frame lands in held an SPS frame before
  int bars = 0;
  int vdec_ready = 1;
  int audio_puts = 0;   // audio frames waiting before the pass
  int clear_osd_connecting = 0;
  std::vector<std::string> calls;
  int show_picture, osd_connecting, stream_active, video_started;
  int audio_left = -1;  // audio frames still waiting after the pass (-1: not looked at)
};
struct VideoCase {
  const char* name;
  int show_picture, vo_bind_stream, osd_connecting, video_started;
  std::vector<Pass> passes;
  std::vector<std::pair<int32_t, int32_t>> relay;  // what the relay ring got: size, type
};

TEST_F(Feeders, VideoFeederPasses) {
  const int32_t K = RINGFIFO_FRAME_KEY, O = RINGFIFO_FRAME_OTHER;
  const std::string short_vdec = "vdec 0 4 bytes nal 00 pts 0 eof 1 eos 0 wait 1";
  const VideoCase cases[] = {
      {"the stream starts at its first SPS frame",
       1, 0, 1, 0,
       {{"a slice before any SPS: relayed, parameter sets asked for, not decoded", 0, kSlice, false, 3, 1, 0, 0,
         {"describe"}, 1, 1, 1, 0},
        {"the SPS frame: window to group 0, decoded", 10, kKeyUnit, false, 3, 1, 0, 0,
         seq({v(kToStream), {vdec(kKeyUnit.size(), "67")}}), 0, 0, 1, 1},
        {"the next slice is decoded", 20, kSlice, false, 3, 1, 0, 0, {vdec(kSlice.size(), "41")}, 0, 0, 1, 1}},
       {{static_cast<int32_t>(kSlice.size()), O}, {static_cast<int32_t>(kKeyUnit.size()), K},
        {static_cast<int32_t>(kSlice.size()), O}}},
      {"an idle second: standby picture, connected text, FIFOs emptied; again after the next frame",
       0, 0, 0, 1,
       {{"the first empty poll", 0, {}, false, 3, 1, 2, 0, {}, 0, 0, 1, 1, 2},
        {"999 ms without a frame change nothing", 999, {}, false, 3, 1, 0, 0, {}, 0, 0, 1, 1, 2},
        {"at 1000 ms: the no-video steps", 1000, {}, false, 3, 1, 0, 0, seq({v(kToPicture), v(kConnectedText)}), 1,
         0, 0, 1, 0},
        {"the next second: the text once per idle spell", 2000, {}, false, 3, 1, 0, 0, {}, 1, 0, 0, 1},
        {"a frame: back to the stream", 2010, kSlice, false, 3, 1, 0, 0,
         seq({{"describe"}, v(kToStream), {vdec(kSlice.size(), "41")}}), 0, 0, 1, 1},
        {"idle again", 2020, {}, false, 3, 1, 0, 0, {}, 0, 0, 1, 1},
        {"a second later the text again", 3020, {}, false, 3, 1, 0, 0, seq({v(kToPicture), v(kConnectedText)}), 1, 0,
         0, 1}},
       {{static_cast<int32_t>(kSlice.size()), O}}},
      {"no signal bars: the connecting texts, raised once, then the connected text once bars return",
       1, 0, 0, 0,
       {{"empty", 0, {}, false, 0, 1, 0, 0, {}, 1, 0, 0, 0},
        {"no video, no bars: connecting", 1000, {}, false, 0, 1, 0, 0, {}, 1, 1, 0, 0},
        {"the text thread cleared it: not raised again", 2000, {}, false, 0, 1, 0, 1, {}, 1, 0, 0, 0},
        {"bars again: the connected text", 3000, {}, false, 2, 1, 0, 0, v(kConnectedText), 1, 0, 0, 0},
        {"and only once", 4000, {}, false, 2, 1, 0, 0, {}, 1, 0, 0, 0}},
       {}},
      {"an output set up again after a format follow shows the standby picture; no video brings its connected text",
       1, 1, 1, 0,
       {{"empty", 0, {}, false, 4, 1, 0, 0, {}, 1, 1, 0, 0},
        {"no video", 1000, {}, false, 4, 1, 0, 0, v(kConnectedText), 1, 0, 0, 0},
        {"and only once", 2000, {}, false, 4, 1, 0, 0, {}, 1, 0, 0, 0}},
       {}},
      {"after a format follow the new stream's first frame takes the window, and its end brings the standby back",
       1, 1, 0, 0,
       {{"the SPS frame of the new format", 0, kKeyUnit, false, 3, 1, 0, 0,
         seq({{"describe"}, v(kToStream), {vdec(kKeyUnit.size(), "67")}}), 0, 0, 1, 1},
        {"empty", 10, {}, false, 3, 1, 0, 0, {}, 0, 0, 1, 1},
        {"a second later: standby picture and the connected text", 1010, {}, false, 3, 1, 0, 0,
         seq({v(kToPicture), v(kConnectedText)}), 1, 0, 0, 1}},
       {{static_cast<int32_t>(kKeyUnit.size()), K}}},
      {"a decoder being rebuilt takes no frame and counts no idle time",
       1, 0, 0, 0,
       {{"empty, ready", 0, {}, false, 3, 1, 0, 0, {}, 1, 0, 0, 0},
        {"not ready: the SPS frame waits", 500, kKeyUnit, false, 3, 0, 0, 0, {}, 1, 0, 0, 0},
        {"not ready a second later: no no-video steps", 1500, {}, false, 3, 0, 0, 0, {}, 1, 0, 0, 0},
        {"ready: the waiting frame is decoded", 1510, {}, false, 3, 1, 0, 0,
         seq({{"describe"}, v(kToStream), {vdec(kKeyUnit.size(), "67")}}), 0, 0, 1, 1},
        {"empty", 1520, {}, false, 3, 1, 0, 0, {}, 0, 0, 1, 1},
        {"not ready in between ends the idle spell", 2000, {}, false, 3, 0, 0, 0, {}, 0, 0, 1, 1},
        {"empty again", 2010, {}, false, 3, 1, 0, 0, {}, 0, 0, 1, 1},
        {"1000 ms after the broken spell's start: nothing", 2520, {}, false, 3, 1, 0, 0, {}, 0, 0, 1, 1},
        {"1000 ms after that", 3010, {}, false, 3, 1, 0, 0, seq({v(kToPicture), v(kConnectedText)}), 1, 0, 0, 1}},
       {{static_cast<int32_t>(kKeyUnit.size()), K}}},
      {"a frame shorter than five bytes is not looked into",
       1, 0, 0, 0,
       {{"a start code alone, in a slot that held an SPS frame", 0, kStartCodeOnly, true, 3, 1, 0, 0, {"describe"}, 1,
         0, 1, 0},
        {"the SPS frame starts the decoder", 10, kKeyUnit, false, 3, 1, 0, 0,
         seq({v(kToStream), {vdec(kKeyUnit.size(), "67")}}), 0, 0, 1, 1},
        {"once started, a short frame goes to the decoder as it is", 20, kStartCodeOnly, false, 3, 1, 0, 0,
         {short_vdec}, 0, 0, 1, 1}},
       {{4, O}, {static_cast<int32_t>(kKeyUnit.size()), K}, {4, O}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    video_ = VideoFeederState{};
    video_.buffer = video_buf_.data();
    // The display's screen the case starts on (the window's group and the text on it).
    rx_display_reset(c.show_picture == 0   ? RX_SCREEN_STREAM
                     : c.osd_connecting == 1 ? RX_SCREEN_STANDBY_CONNECTING
                                             : RX_SCREEN_STANDBY_CONNECTED);
    g_device.vo_bind_stream = c.vo_bind_stream;
    g_video_started = c.video_started;
    g_device.stream_active = c.show_picture == 0;
    for (const auto& p : c.passes) {
      SCOPED_TRACE(p.what);
      if (p.stale_sps) {
        ringfifo_video_put(kKeyUnit.data(), static_cast<int32_t>(kKeyUnit.size()), RINGFIFO_FRAME_KEY, 0);
        ringfifo_video_reset();
      }
      if (!p.put.empty()) ringfifo_video_put(p.put.data(), static_cast<int32_t>(p.put.size()), RINGFIFO_FRAME_KEY, 0);
      for (int i = 0; i < p.audio_puts; ++i) {
        uint8_t a[8] = {0xff, 0xf1};
        ringfifo_audio_put(a, sizeof a, 0, static_cast<uint32_t>(i));
      }
      if (p.clear_osd_connecting) g_device.osd_connecting = 0;
      set_bars(p.bars);
      g_device.vdec_ready = p.vdec_ready;
      const int32_t waiting = g_video_fifo.count;
      uint32_t wait = rtspclient_video_step(&video_, p.at_ms);
      const bool took = g_video_fifo.count < waiting;
      EXPECT_EQ(take_calls(), p.calls);
      EXPECT_EQ(g_device.show_picture, p.show_picture);
      EXPECT_EQ(g_device.osd_connecting, p.osd_connecting);
      EXPECT_EQ(g_device.stream_active, p.stream_active);
      EXPECT_EQ(g_video_started, p.video_started);
      if (p.audio_left >= 0) {
        EXPECT_EQ(g_audio_fifo.count, p.audio_left);
      }
      if (p.vdec_ready != 1) {
        EXPECT_EQ(wait, FEEDER_WAIT_MS) << "a pass without a decoder waits";
      } else if (took) {
        EXPECT_EQ(wait, 0u) << "after a frame the next pass comes at once";
      } else {
        EXPECT_GT(wait, 0u) << "an empty FIFO is waited on";
      }
    }
    EXPECT_EQ(relayed(), c.relay);
    TearDown();
  }
}

TEST_F(Feeders, NoVideoWaitsForTheRestOfTheIdleSecond) {
  // The wait an empty pass hands the thread ends at the no-video time, across the 32-bit wrap.
  const uint32_t start = 0xFFFFFF00u;
  EXPECT_EQ(rtspclient_video_step(&video_, start), FEEDER_NO_VIDEO_MS);
  EXPECT_EQ(rtspclient_video_step(&video_, start + 400), FEEDER_NO_VIDEO_MS - 400);
  set_bars(1);
  EXPECT_EQ(rtspclient_video_step(&video_, start + 999), 1u);
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(rtspclient_video_step(&video_, start + 1000), FEEDER_NO_VIDEO_MS);
  EXPECT_EQ(take_calls(), v(kConnectedText));
}

TEST_F(Feeders, DecoderRefusalsAreLoggedAndTheStreamGoesOn) {
  LogCapture log;
  g_vdec_result = static_cast<int32_t>(0xA0058012u);
  ringfifo_video_put(kKeyUnit.data(), static_cast<int32_t>(kKeyUnit.size()), RINGFIFO_FRAME_KEY, 0);
  EXPECT_EQ(rtspclient_video_step(&video_, 0), 0u);
  EXPECT_TRUE(log.contains("HI_MPI_VDEC_SendStream(0) failed with 0xa0058012!"));
  g_vdec_result = 0;
  ringfifo_video_put(kSlice.data(), static_cast<int32_t>(kSlice.size()), RINGFIFO_FRAME_KEY, 0);
  EXPECT_EQ(rtspclient_video_step(&video_, 10), 0u);
  auto calls = take_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), vdec(kSlice.size(), "41"));
}

TEST(FrameType, KeyFramesStartWithAParameterSetOrHoldAnIdrSlice) {
  const int32_t K = RINGFIFO_FRAME_KEY, O = RINGFIFO_FRAME_OTHER;
  const Bytes three_idr = {0, 0, 1, 0x65, 0x88, 0x84};
  const struct {
    const char* name;
    Bytes frame;
    int32_t type;
  } cases[] = {
      {"SPS, PPS, IDR", kKeyUnit, K},
      {"a PPS first", cat({kPps, kIdr}), K},
      {"an SPS alone", kSps, K},
      {"an IDR slice alone", kIdr, K},
      {"a 3-byte start code and an IDR slice", three_idr, K},
      {"SEI before an IDR slice", cat({kSei, kIdr}), K},
      {"SEI before a slice", cat({kSei, kSlice}), O},
      {"a slice", kSlice, O},
      {"two slices", cat({kSlice, kSlice}), O},
      {"a slice, then a stray IDR header after it", cat({kSlice, kIdr}), O},
      {"SEI only", kSei, O},
      {"no start code", {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9}, O},
      {"a start code alone", kStartCodeOnly, O},
      {"four bytes: too short to look into", {0, 0, 1, 0x65}, O},
      {"SEI ending in a start code with nothing after", cat({kSei, {0, 0, 1}}), O},
      {"empty", {}, O},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtsp_frame_type(c.frame.data(), c.frame.size()), c.type) << c.name;
  }
  EXPECT_EQ(rtsp_frame_type(nullptr, 10), O);
}

TEST(FrameKind, KeyFramesReferencesAndNonReferencePictures) {
  const Bytes non_ref_slice = nal({0x01, 0x9a, 0x02, 0x04});  // nal_ref_idc 0
  const struct {
    const char* name;
    Bytes frame;
    FifoFrameKind kind;
  } cases[] = {
      {"SPS, PPS, IDR", kKeyUnit, FifoFrameKind::key},
      {"an IDR slice alone", kIdr, FifoFrameKind::key},
      {"a reference slice", kSlice, FifoFrameKind::reference},
      {"SEI before a reference slice", cat({kSei, kSlice}), FifoFrameKind::reference},
      {"a non-reference slice", non_ref_slice, FifoFrameKind::non_reference},
      {"SEI before a non-reference slice", cat({kSei, non_ref_slice}), FifoFrameKind::non_reference},
      {"SEI only: never skipped alone", kSei, FifoFrameKind::reference},
      {"no start code", {0x01, 0x9a, 0x02, 0x04, 0x05, 0x06}, FifoFrameKind::reference},
      {"too short to look into", {0, 0, 1, 0x01}, FifoFrameKind::reference},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtsp_frame_kind(c.frame.data(), static_cast<int32_t>(c.frame.size())), c.kind) << c.name;
  }
  EXPECT_EQ(rtsp_frame_kind(nullptr, 10), FifoFrameKind::reference);
}

TEST_F(Feeders, ABacklogIsSkippedToTheNewestKeyFrame) {
  // A started stream whose FIFO filled while the feeder was held up: 30 fps at 90 kHz.
  g_video_started = 1;
  rx_display_reset(RX_SCREEN_STREAM);  // the stream on the window
  g_device.stream_active = 1;
  const uint64_t skipped_before = g_video_skipped.load();
  const Bytes key_b = cat({kSps, kPps, kIdr, kSlice});  // a second key frame, told apart by its size
  const struct {
    const Bytes* frame;
    uint32_t pts;
  } queued[] = {{&kSlice, 0}, {&kSlice, 3000}, {&kKeyUnit, 6000}, {&kSlice, 9000},
                {&key_b, 12000}, {&kSlice, 15000}};
  for (const auto& q : queued) {
    ringfifo_video_put(q.frame->data(), static_cast<int32_t>(q.frame->size()), RINGFIFO_FRAME_KEY, q.pts);
  }
  // The first pass goes on at the newest key frame; the picture shown stays until then.
  EXPECT_EQ(rtspclient_video_step(&video_, 0), 0u);
  EXPECT_EQ(take_calls(), std::vector<std::string>{vdec(key_b.size(), "67")});
  EXPECT_EQ(g_video_skipped.load() - skipped_before, 4u);
  EXPECT_EQ(g_device.show_picture, 0) << "the window stays on the stream";
  EXPECT_EQ(rtspclient_video_step(&video_, 1), 0u);
  EXPECT_EQ(take_calls(), std::vector<std::string>{vdec(kSlice.size(), "41")});
  // A backlog within 100 ms is decoded frame by frame.
  for (uint32_t i = 0; i < 3; ++i) {
    ringfifo_video_put(kSlice.data(), static_cast<int32_t>(kSlice.size()), RINGFIFO_FRAME_KEY, 20000 + i * 3000);
  }
  ringfifo_video_put(kKeyUnit.data(), static_cast<int32_t>(kKeyUnit.size()), RINGFIFO_FRAME_KEY, 29000);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rtspclient_video_step(&video_, 2 + i), 0u);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{vdec(kSlice.size(), "41"), vdec(kSlice.size(), "41"),
                                                    vdec(kSlice.size(), "41"), vdec(kKeyUnit.size(), "67")}));
  EXPECT_EQ(g_video_skipped.load() - skipped_before, 4u);
  // The relay passes on only what was decoded.
  EXPECT_EQ(relayed().size(), 6u);
}

TEST_F(Feeders, AudioIsSentOnlyOnceTheVideoHasStarted) {
  const struct {
    const char* what;
    int video_started;
    int vdec_ready;
    int frames;  // put before the passes
    std::vector<std::string> calls;
  } cases[] = {
      {"before the first SPS frame: dropped", 0, 1, 2, {}},
      {"video started: each frame to the HDMI path's decoder",
       1,
       1,
       2,
       {"adec 0 7 bytes seq 100 pts 0 block 1 first 255", "adec 0 8 bytes seq 101 pts 0 block 1 first 255"}},
      {"video started, decoder being rebuilt: taken, not sent", 1, 0, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_video_started = c.video_started;
    g_device.vdec_ready = c.vdec_ready;
    for (int i = 0; i < c.frames; ++i) {
      uint8_t adts[8] = {0xff, 0xf1, 0x50, 0x80, 0, 0, 0, 0};
      ringfifo_audio_put(adts, 7 + i, 1234, static_cast<uint32_t>(100 + i));
    }
    for (int i = 0; i < c.frames; ++i) EXPECT_EQ(rtspclient_audio_step(&audio_), 0u);
    EXPECT_EQ(g_audio_fifo.count, 0) << "every frame is taken";
    EXPECT_EQ(rtspclient_audio_step(&audio_), FEEDER_WAIT_MS) << "an empty FIFO is waited on";
    EXPECT_EQ(take_calls(), c.calls);
  }
}

// The feeder threads end soon after the stop flag, also while frames keep coming.
TEST_F(Feeders, ThreadsFeedUntilTheStopFlag) {
  set_bars(2);
  g_rtspclient_stop = 0;
  pthread_t video{}, audio{};
  ASSERT_EQ(kv_thread_start(&video, "t_vdec", rtspclient_video_thread, nullptr, false), 0);
  ASSERT_EQ(kv_thread_start(&audio, "t_adec", rtspclient_audio_thread, nullptr, false), 0);
  ringfifo_video_put(kKeyUnit.data(), static_cast<int32_t>(kKeyUnit.size()), RINGFIFO_FRAME_KEY, 0);
  EXPECT_TRUE(wait_until([] { return calls_starting("vdec") == 1; }, kDeadline)) << "the put wakes the feeder";
  uint8_t adts[8] = {0xff, 0xf1};
  ringfifo_audio_put(adts, sizeof adts, 0, 7);
  EXPECT_TRUE(wait_until([] { return calls_starting("adec") == 1; }, kDeadline));
  EXPECT_TRUE(wait_until([] { return calls_starting("osd") == 1; }, kDeadline)) << "the idle second passes";
  // The text is drawn within the move, the screen's flag set at its end.
  EXPECT_TRUE(wait_until([] { return g_device.show_picture == 1; }, kDeadline)) << "the standby picture is shown";
  g_rtspclient_stop = 1;
  pthread_join(video, nullptr);
  pthread_join(audio, nullptr);
  EXPECT_EQ(g_video_started, 0) << "cleared when the video feeder ends";
}

// ---- the ping thread ----

TEST(LinkPing, RoundTripTimesGiveTheLinkLevel) {
  const double sevens63 = std::strtod(std::string(63, '7').c_str(), nullptr);
  auto reply = [](const std::string& t) { return "64 bytes from 192.168.100.1: seq=1 ttl=64 time=" + t + " ms\n"; };
  const struct {
    std::vector<std::string> chunks;  // ping's output, read in these pieces
    int level;                        // what the last step returns (-1: left)
    double ping_ms;
  } cases[] = {
      {{reply("2.500")}, 8, 2.5},
      {{reply("0.001")}, 8, 0.001},
      {{reply("3.000")}, 7, 3},
      {{reply("5.999")}, 7, 5.999},
      {{reply("6.000")}, 6, 6},
      {{reply("9.000")}, 5, 9},
      {{reply("11.999")}, 5, 11.999},
      {{reply("12.000")}, 4, 12},
      {{reply("79.900")}, 4, 79.9},
      {{reply("80.000")}, 3, 80},
      {{reply("199.999")}, 3, 199.999},
      {{reply("200.000")}, 2, 200},
      {{reply("399.000")}, 2, 399},
      {{reply("400.000")}, 1, 400},
      {{reply("1199.900")}, 1, 1199.9},
      {{reply("1200.000")}, 0, 1200},
      {{reply("5000.000")}, 0, 5000},
      {{reply("0.000")}, -1, 0},  // a time of 0 leaves the level
      {{reply("40.000"), "PING 192.168.100.1 (192.168.100.1): 56 data bytes\n"}, 4, 40},  // applied again
      {{reply("40.000"), "64 bytes: time=oops\n"}, 4, 40},  // "time=" without " ms": kept
      {{reply("2.000"), "64 bytes from 192.168.100.1: seq=2 ttl=64 time=25", "0.000 ms\n"}, 2, 250},  // cut line
      {{reply("2.000"), "64 bytes from 192.168.100.1: seq=3 ttl=64 time=300.0"}, 8, 2},  // line not whole yet
      {{reply("2.000"), std::string(300, 'x') + " time=900.0 ms\n"}, 8, 2},  // an overlong line is skipped
      {{"time=" + std::string(70, '7') + " ms\n"}, 0, sevens63},  // 63 characters of it are read
      {{reply("7.5") + reply("450.0")}, 1, 450},  // the last whole line counts
  };
  for (const auto& c : cases) {
    g_ping_ms = 100.0;
    g_device.link_level = 8;
    if (c.level < 0) g_device.link_level = 5;
    LinkPingState st;
    int level = -2;
    for (const auto& chunk : c.chunks) level = link_ping_step(&st, chunk.data(), chunk.size());
    SCOPED_TRACE(c.chunks.back());
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(g_device.link_level, c.level >= 0 ? c.level : 5);
    EXPECT_DOUBLE_EQ(g_ping_ms, c.ping_ms);
  }
}

// A unit in a root of its own on a loopback block of its own, whose air holds the
// transmitter's access point when asked.
class PingUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KV_NET", std::to_string(block_.k()).c_str(), 1);
    air_ = root_.path() + "-air";
    setenv("KV_AIR", air_.c_str(), 1);
    emu_net_reset_interfaces();
    g_device.dev_type = DEV_RX;
    port_path("/");
  }
  void TearDown() override {
    link_ping_stop();
    emu_shell_stop_all();
    emu_shell_set_ping_interval(1000);
    emu_net_reset_interfaces();
    unsetenv("KV_AIR");
    unsetenv("KV_NET");
    remove_tree(air_);
  }
  void set_rtt(int ms) {
    write_file(emu_world_file(), "[link]\nrtt_ms = " + std::to_string(ms) + "\n");
    ASSERT_EQ(emu_world().rtt_ms, ms);
  }
  static size_t pings() {
    size_t n = 0;
    for (auto& p : emu_shell_processes()) n += p.name == "ping";
    return n;
  }

  NetBlock block_;
  TempRoot root_;
  std::string air_;
};

TEST_F(PingUnit, EmulatedPingRepliesOnlyWhileThePeerIsReachable) {
  emu_shell_set_ping_interval(1);
  const uint32_t own = 0xC0A86402u;  // 192.168.100.2, the station's address
  const struct {
    const char* host;
    uint32_t wlan0;  // 0: no address
    bool ap_on_air;
    bool reply;
  } cases[] = {
      {"192.168.100.1", own, false, false},  // no access point: the transmitter is not there
      {"192.168.100.1", own, true, true},
      {"192.168.100.1", 0, true, false},  // on the air but without an address
      {"192.168.100.2", own, false, true},  // the unit itself
      {"192.168.100.2", 0, false, false},
      {"192.168.100.7", own, false, true},
      {"192.168.100.7", 0, false, false},
      {"127.0.0.1", 0, false, true},
      {"10.1.2.3", own, true, false},  // nothing outside the unit's networks is reached
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.wlan0 ? " addressed" : " no address") + (c.ap_on_air ? " ap" : ""));
    emu_net_set_interface("wlan0", true, c.wlan0);
    std::unique_ptr<EmuAirPeerAp> ap;
    if (c.ap_on_air) {
      ap = std::make_unique<EmuAirPeerAp>("PLOR_5G_aabbcc", "");
      ASSERT_TRUE(ap->published());
    }
    std::string out;
    int status = emu_shell_run(std::string("ping -c 2 ") + c.host, out);
    std::string head = std::string("PING ") + c.host + " (" + c.host + "): 56 data bytes\n";
    EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
    EXPECT_EQ(out.find("time=2.000 ms\n") != std::string::npos, c.reply) << out;
    EXPECT_NE(out.find(c.reply ? "2 packets transmitted, 2 packets received, 0% packet loss\n"
                               : "2 packets transmitted, 0 packets received, 100% packet loss\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(status, c.reply ? 0 : 1);
  }
}

TEST_F(PingUnit, PingThreadFollowsTheRoundTripAndRestartsLeaveOnePing) {
  emu_shell_set_ping_interval(20);
  EmuAirPeerAp ap("PLOR_5G_aabbcc", "");
  ASSERT_TRUE(ap.published());
  set_rtt(100);
  g_device.link_level = 8;
  g_rtspclient_stop = 0;
  ASSERT_EQ(link_ping_start(), 0);
  EXPECT_TRUE(wait_until([] { return g_device.link_level == 3; }, kDeadline)) << "100 ms is level 3";
  EXPECT_TRUE(wait_until([] { return pings() == 1; }, kDeadline));

  // Restarts as the client makes them (the stop raised and lowered again before the next
  // connect), and a start without a stop: one ping thread and one ping at most, always.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 0) {
      g_rtspclient_stop = 1;
      g_rtspclient_stop = 0;
    }
    ASSERT_EQ(link_ping_start(), 0);
    EXPECT_LE(pings(), 1u) << "the earlier ping was closed before the start returned";
    EXPECT_TRUE(wait_until([] { return pings() == 1; }, kDeadline));
  }
  set_rtt(500);
  EXPECT_TRUE(wait_until([] { return g_device.link_level == 1; }, kDeadline)) << "500 ms is level 1";

  // The stop flag alone ends the thread and its ping.
  g_rtspclient_stop = 1;
  EXPECT_TRUE(wait_until([] { return !link_ping_running(); }, kDeadline));
  EXPECT_TRUE(wait_until([] { return pings() == 0; }, kDeadline));
  link_ping_stop();
  EXPECT_EQ(pings(), 0u);
}

TEST_F(PingUnit, ASilentPingIsWaitedOnUntilRepliesCome) {
  // No access point on the air: ping prints its head line and no reply, and the thread
  // waits on it; replies set the level once the transmitter's access point is there; a
  // stop ends the thread while it waits on a silent ping again.
  emu_shell_set_ping_interval(20);
  g_device.link_level = 6;
  g_ping_ms = 100.0;
  g_rtspclient_stop = 0;
  ASSERT_EQ(link_ping_start(), 0);
  EXPECT_TRUE(wait_until([] { return g_device.link_level == 3; }, kDeadline))
      << "ping's head line applies the start value of 100 ms";
  EXPECT_EQ(pings(), 1u);
  EmuAirPeerAp ap("PLOR_5G_aabbcc", "");
  EXPECT_TRUE(wait_until([] { return g_device.link_level == 8; }, kDeadline)) << "replies once the AP is on the air";
  ap.withdraw();
  g_device.link_level = 6;
  g_rtspclient_stop = 1;
  EXPECT_TRUE(wait_until([] { return !link_ping_running(); }, kDeadline));
  link_ping_stop();
  EXPECT_EQ(pings(), 0u);
}

}  // namespace
