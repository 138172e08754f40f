#include "platform/lcd_display_uart/lcd_display_uart_pro.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/network_ap_manage.h"
#include "common/network_sta_manage.h"
#include "common/params.h"
#include "common/version.h"
#include "common/wifi_channel.h"
#include "port/port.h"

static_assert(LCD_MAX_DATA <= sizeof(LcdRxState{}.data), "a frame's data must fit the parser's buffer");

LcdRxState g_lcd_rx_state;
std::atomic<int> g_lcd_uart_fd{-1};
uint8_t g_lcd_rx_format_sent = 0;

namespace {

// Held over each write to the line (a frame, or a status cycle's frames): the receive thread
// (answers to commands) and the status thread send on the same port.
std::mutex g_lcd_send_lock;

// The receive and status threads: the unit never stops them; teardown does.
KvLoop g_lcd_rx_loop;
KvLoop g_lcd_status_loop;

// The status thread's pause while the port is not open yet.
constexpr uint32_t kNoPortPauseMs = 10;
// The slow lookups of the status cycle are read again after this long.
constexpr uint32_t kSlowLookupMs = 250;

// Bytes handed to the line so far, and the characters it carries a second at its settings
// (start bit, data bits, parity, stop bits); 115200 8N1 until the port is set up.
std::atomic<uint64_t> g_lcd_line_bytes{0};
std::atomic<uint32_t> g_lcd_line_chars_per_s{11520};
// Writes handed to the line so far.
std::atomic<uint64_t> g_lcd_line_writes{0};
// The frames of the status cycle this thread is sending, written together at the cycle's
// end; null while no cycle is being gathered (each frame is then written as it comes).
thread_local std::vector<uint8_t>* t_lcd_cycle_frames = nullptr;

// Hands bytes to the line in one write, after any other sender's whole write.
void lcd_line_write(int fd, const uint8_t* bytes, size_t n) {
  std::lock_guard<std::mutex> g(g_lcd_send_lock);
  lcd_uart_write(fd, bytes, n);
  g_lcd_line_bytes.fetch_add(n, std::memory_order_relaxed);
  g_lcd_line_writes.fetch_add(1, std::memory_order_relaxed);
}

constexpr uint32_t kPortSettleMs = 3000;
constexpr int kReadTimeoutMs = 1000;
// A line that reports an error or its end at once (a hung-up terminal) is tried again
// after this pause rather than in a busy loop.
constexpr uint32_t kReadErrorPauseMs = 100;

void lcd_send_byte(int fd, uint8_t cmd, int32_t value) {
  const uint8_t b = static_cast<uint8_t>(value);  // a wider value goes as its low byte
  lcd_send_cmd(fd, cmd, &b, 1);
}

}  // namespace

// ---- serial link ----

int lcd_uart_open(const char* path) {
  int fd = port_dev_open(path, O_RDWR | O_NOCTTY | O_NDELAY);
  if (fd < 0) {
    LOG_ERR("Can't Open Serial Port\n");
    return -1;
  }
  // Blocking reads and writes from here on.
  if (fcntl(fd, F_SETFL, 0) < 0) {
    LOG_ERR("fcntl failed!\n");
    port_dev_close(fd);
    return -1;
  }
  LOG_INFO("fcntl=%d\n", fcntl(fd, F_SETFL, 0));
  LOG_INFO("fd->open=%d\n", fd);
  return fd;
}

int lcd_uart_close(int fd) { return port_dev_close(fd); }

int lcd_uart_set_opt(int fd, int speed, int flow, int bits, int stop, char parity) {
  termios opt;
  if (tcgetattr(fd, &opt) != 0) {
    log_stderr("SetupSerial 1: %s\n", std::strerror(errno));
    return -1;
  }
  static const struct {
    int speed;
    speed_t code;
  } kSpeeds[] = {{115200, B115200}, {19200, B19200}, {9600, B9600}, {4800, B4800},
                 {2400, B2400},     {1200, B1200},   {300, B300}};
  for (const auto& s : kSpeeds) {
    if (s.speed == speed) {
      cfsetispeed(&opt, s.code);
      cfsetospeed(&opt, s.code);
      break;
    }
  }
  opt.c_cflag |= CLOCAL | CREAD;
  if (flow == 0) opt.c_cflag &= ~CRTSCTS;
  if (flow == 1) opt.c_cflag |= CRTSCTS;

  opt.c_cflag &= ~CSIZE;
  switch (bits) {
    case 5: opt.c_cflag |= CS5; break;
    case 6: opt.c_cflag |= CS6; break;
    case 7: opt.c_cflag |= CS7; break;
    case 8: opt.c_cflag |= CS8; break;
    default:
      log_stderr("Unsupported data size\n");
      return -1;
  }
  switch (std::toupper(static_cast<unsigned char>(parity))) {
    case 'N':
      opt.c_cflag &= ~PARENB;
      opt.c_iflag &= ~INPCK;
      break;
    case 'E':
      opt.c_cflag |= PARENB;
      opt.c_cflag &= ~PARODD;
      opt.c_iflag |= INPCK;
      break;
    case 'O':
      opt.c_cflag |= PARENB | PARODD;
      opt.c_iflag |= INPCK;
      break;
    case 'S':
      opt.c_cflag &= ~PARENB;
      opt.c_cflag &= ~CSTOPB;
      break;
    default:
      log_stderr("Unsupported parity\n");
      return -1;
  }
  switch (stop) {
    case 1: opt.c_cflag &= ~CSTOPB; break;
    case 2: opt.c_cflag |= CSTOPB; break;
    default:
      log_stderr("Unsupported stop bits\n");
      return -1;
  }
  opt.c_oflag &= ~OPOST;
  opt.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
  // Frames are binary: no input translation (a CR byte turned into LF, a stripped eighth
  // bit) and no XON/XOFF, which would swallow the bytes 0x11 and 0x13 of a frame.
  opt.c_iflag &= ~(INLCR | IGNCR | ICRNL | ISTRIP | PARMRK | IXON | IXOFF | IXANY);
  opt.c_cc[VTIME] = 1;
  opt.c_cc[VMIN] = 1;
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &opt) != 0) {
    log_stderr("com set error!: %s\n", std::strerror(errno));
    return -1;
  }
  const speed_t code = cfgetospeed(&opt);
  for (const auto& s : kSpeeds) {
    if (s.code == code) {
      const int parity_bits = (opt.c_cflag & PARENB) ? 1 : 0;
      const int stop_bits = (opt.c_cflag & CSTOPB) ? 2 : 1;
      g_lcd_line_chars_per_s = static_cast<uint32_t>(s.speed / (1 + bits + parity_bits + stop_bits));
    }
  }
  return 0;
}

int lcd_uart_config(int fd, int speed, int flow, int bits, int stop, char parity) {
  return lcd_uart_set_opt(fd, speed, flow, bits, stop, parity) == -1 ? -1 : 0;
}

int lcd_uart_read_timeout(int fd, uint8_t* buf, size_t count) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, kReadTimeoutMs);
  if (r <= 0) {
    if (r == 0) errno = ETIMEDOUT;
    return -1;
  }
  return static_cast<int>(port_dev_read(fd, buf, count));
}

int lcd_uart_write(int fd, const uint8_t* buf, size_t count) {
  ssize_t n = port_dev_write(fd, buf, count);
  if (n < 0 || static_cast<size_t>(n) != count) {
    tcflush(fd, TCOFLUSH);
    return -1;
  }
  return static_cast<int>(n);
}

uint8_t lcd_frame_checksum(const LcdFrame& frame) {
  uint8_t sum = LCD_HEAD_CHECKSUM ^ frame.cmd ^ frame.len;
  const size_t n = frame.len < LCD_MAX_DATA ? frame.len : LCD_MAX_DATA;
  for (size_t i = 0; i < n; ++i) sum ^= frame.data[i];
  return sum;
}

void lcd_send_frame(int fd, const LcdFrame& frame) {
  if (frame.len > LCD_MAX_DATA) return;
  const uint8_t sum = lcd_frame_checksum(frame);
  // The whole frame in one write: the line sends its bytes one after the other at its own
  // pace, which is the gap the panel's receiver needs between them.
  uint8_t bytes[LCD_MAX_DATA + 5];
  size_t n = 0;
  bytes[n++] = LCD_FRAME_HEAD1;
  bytes[n++] = LCD_FRAME_HEAD2;
  bytes[n++] = frame.cmd;
  bytes[n++] = frame.len;
  std::memcpy(bytes + n, frame.data, frame.len);
  n += frame.len;
  bytes[n++] = sum;
  if (t_lcd_cycle_frames) {
    t_lcd_cycle_frames->insert(t_lcd_cycle_frames->end(), bytes, bytes + n);
    return;
  }
  lcd_line_write(fd, bytes, n);
}

uint64_t lcd_line_bytes() { return g_lcd_line_bytes.load(std::memory_order_relaxed); }
uint64_t lcd_line_writes() { return g_lcd_line_writes.load(std::memory_order_relaxed); }

uint32_t lcd_line_time_us(uint64_t bytes) {
  const uint64_t rate = std::max<uint32_t>(g_lcd_line_chars_per_s.load(), 1);
  return static_cast<uint32_t>(std::min<uint64_t>((bytes * 1000000u + rate - 1) / rate, UINT32_MAX));
}

void lcd_send_cmd(int fd, uint8_t cmd, const uint8_t* data, size_t len) {
  if (len > LCD_MAX_DATA || (len > 0 && !data)) return;
  LcdFrame f;
  f.cmd = cmd;
  f.len = static_cast<uint8_t>(len);
  if (len > 0) std::memcpy(f.data, data, len);
  lcd_send_frame(fd, f);
}

void lcd_frame_parse_byte(int fd, uint8_t byte, LcdFrameHandler handler) {
  LcdRxState& s = g_lcd_rx_state;
  switch (s.state) {
    case 0:
      if (byte == LCD_FRAME_HEAD1) s.state = 1;
      break;
    case 1:
      // Anything but the second head byte (a repeated 0xAA too) starts the hunt again.
      s.state = byte == LCD_FRAME_HEAD2 ? 2 : 0;
      break;
    case 2:
      s.cmd = byte;
      s.state = 3;
      break;
    case 3:
      if (byte >= 1 && byte <= LCD_MAX_DATA) {
        s.len = byte;
        s.index = 0;
        s.state = 4;
      } else {
        s.state = 0;  // a length the buffer cannot hold, or none: the frame is abandoned
      }
      break;
    case 4:
      if (s.index < s.len && s.index < sizeof s.data) s.data[s.index++] = byte;
      if (s.index >= s.len) s.state = 5;
      break;
    case 5: {
      s.state = 0;
      s.recv_sum = byte;
      const uint8_t len = s.len <= LCD_MAX_DATA ? s.len : 0;
      uint8_t sum = LCD_HEAD_CHECKSUM ^ s.cmd ^ s.len;
      for (uint8_t i = 0; i < len; ++i) sum ^= s.data[i];
      s.calc_sum = sum;
      if (len > 0 && s.recv_sum == s.calc_sum && handler) handler(fd, s.cmd, len, s.data);
      break;
    }
    default:
      s.state = 0;
      break;
  }
}

int lcd_uart_rx_step(int fd) {
  uint8_t b = 0;
  int n = lcd_uart_read_timeout(fd, &b, 1);
  if (n == 1) lcd_frame_parse_byte(fd, b, lcd_on_command);
  return n;
}

void* lcd_uart_rx_thread(void*) {
  int fd = -1;
  while (!g_lcd_rx_loop.stopped()) {
    fd = lcd_uart_open(LCD_UART_PATH);
    int ret = lcd_uart_config(fd, 115200, 0, 8, 1, 'N');
    LOG_INFO("Set Port 2 Exactly!\n");
    if (g_lcd_rx_loop.pause(kPortSettleMs)) {
      if (fd >= 0) lcd_uart_close(fd);
      return nullptr;
    }
    if (ret == 0) break;
    if (fd >= 0) lcd_uart_close(fd);
    fd = -1;
  }
  if (fd < 0) return nullptr;
  g_lcd_uart_fd = fd;
  while (!g_lcd_rx_loop.stopped()) {
    int n = lcd_uart_rx_step(fd);
    if (n == 0 || (n < 0 && errno != ETIMEDOUT && errno != EINTR)) g_lcd_rx_loop.pause(kReadErrorPauseMs);
  }
  return nullptr;
}

// ---- codes ----

namespace {

int lcd_format_code(int32_t width, int32_t height, int32_t scan) {
  if (scan == 0) {
    if (width == 1920 && height == 1080) return 9;
    if (width == 1280 && height == 720) return 2;
    if (width == 720 && height == 576) return 6;
    if (width == 720 && height == 480) return 4;
  } else if (scan == 1) {
    if (width == 1920 && (height == 1080 || height == 540)) return 1;
    if (width == 1280 && (height == 720 || height == 360)) return 7;
    if (width == 720 && (height == 576 || height == 288)) return 5;
    if (width == 720 && (height == 480 || height == 240)) return 3;
  }
  return 0;
}

// The channel index as it travels to and from the panel: 10 as 15, 13 as 23.
uint8_t lcd_channel_to_wire(uint8_t index) {
  if (index == 10) return 15;
  if (index == 13) return 23;
  return index;
}

constexpr int kMaxChannelIndex = 13;

}  // namespace

int lcd_mode_code() {
  const int32_t role = g_device.dev_type;
  const int32_t mode = g_device.wifi_mode;
  if (role == DEV_TX && mode == WIFI_MODE_AP) return 0;
  if (role == DEV_RX && mode == WIFI_MODE_STA) return 1;
  if (role == DEV_RX_NET && mode == WIFI_MODE_AP) return 4;
  if (role == DEV_TX_NET && mode == WIFI_MODE_STA) return 3;
  return 2;
}

int lcd_link_code() { return g_device.link_ok == 1 ? 1 : 0; }

int lcd_signal_code() {
  if (dev_is_rx(g_device.dev_type)) return g_device.stream_active == 1 ? 1 : 0;
  if (g_device.collect_lock != 1) return 0;
  return g_device.stream_active != 0 ? g_device.video_source.load() : 1;
}

int lcd_intercom_code() {
  const bool listen = g_device.listen_on == 1;
  const bool speak = g_device.speak_on == 1;
  if (listen && speak) return 0;
  if (listen) return 1;
  return 2;
}

int lcd_tx_format_code() {
  const HalVideoFormat f = hal_video_load(g_device.stream_video_info);
  return lcd_format_code(f.width, f.height, f.scan);
}

int lcd_rx_format_code() {
  const LinkStatusPacket& p = g_device.link_status;
  return lcd_format_code(p.width, p.height, p.scan);
}

int lcd_fps_value() { return g_device.stream_video_info.fps; }

// ---- status frames ----

void lcd_send_version(int fd) {
  lcd_send_byte(fd, LCD_CMD_VERSION1, g_version_major);
  lcd_send_byte(fd, LCD_CMD_VERSION2, g_version_minor);
  lcd_send_byte(fd, LCD_CMD_VERSION3, g_version_patch);
}

void lcd_send_device_id(int fd) {
  uint8_t id[3] = {0x62, 0x3E, 0x01};  // the net transmitter's fixed identity
  switch (g_device.dev_type.load()) {
    case DEV_TX:
    case DEV_RX_NET:
      for (int i = 0; i < 3; ++i) id[i] = g_device.wlan_mac_tail[i];
      break;
    case DEV_RX:
      for (int i = 0; i < 3; ++i) id[i] = g_device.link_status.mac_tail[i];
      break;
    default:
      break;
  }
  lcd_send_byte(fd, LCD_CMD_DEVICE_ID1, id[0]);
  lcd_send_byte(fd, LCD_CMD_DEVICE_ID2, id[1]);
  lcd_send_byte(fd, LCD_CMD_DEVICE_ID3, id[2]);
}

void lcd_send_update_flag(int fd) { lcd_send_byte(fd, LCD_CMD_UPDATE, 1); }

void lcd_send_oem_code(int fd) { lcd_send_byte(fd, LCD_CMD_OEM_CODE, g_device.oem_code); }

namespace {

// The stored channel index, looked up again only after the settings changed.
int lcd_stored_channel_index() {
  thread_local bool known = false;
  thread_local uint64_t generation = 0;
  thread_local int index = -1;
  const uint64_t now = params_generation();
  if (!known || now != generation) {
    index = params_get_int("wifi:wifi_ch");
    generation = now;
    known = true;
  }
  return index;
}

}  // namespace

void lcd_send_channel(int fd) {
  int index = lcd_stored_channel_index();
  if (index == -1) index = wifi_channel_to_index();
  g_device.wifi_ch_index = static_cast<uint8_t>(index);
  lcd_send_byte(fd, LCD_CMD_CHANNEL, lcd_channel_to_wire(static_cast<uint8_t>(index)));
}

void lcd_send_channel_ack(int fd) { lcd_send_byte(fd, LCD_CMD_CHANNEL_ACK, LCD_CHANNEL_ACK_DATA); }

void lcd_send_cmd40(int fd) {
  static const uint8_t kTable[] = {0x07, 0x3F, 0x88, 0x60, 0x60, 0x10, 0x20, 0x08, 0x20, 0x00, 0x10, 0x00,
                                   0x30, 0x00, 0x80, 0x00, 0x30, 0x00, 0x40, 0x00, 0x90, 0x00, 0xD8};
  lcd_send_cmd(fd, LCD_CMD_INIT_TABLE, kTable, sizeof kTable);
}

void lcd_send_identity(int fd) {
  lcd_send_version(fd);
  lcd_send_device_id(fd);
  lcd_send_oem_code(fd);
}

namespace {

// The update marker: once it was seen it stays seen. The file is looked at and removed
// directly, not with a shell command on every cycle.
void lcd_check_update_marker() {
  if (g_device.update_marker_seen) return;
  const std::string path = port_path(LCD_UPDATE_MARKER);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  g_device.update_marker_seen = 1;
  if (S_ISDIR(st.st_mode)) {
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// A receiver's channel request that the status channel stored on the transmitter.
void lcd_apply_rx_channel_request() {
  LinkReply& reply = g_device.link_reply;
  if (reply.chan_req_pending != 1) return;
  const uint8_t index = reply.chan_req_index;
  if (index != g_device.wifi_ch_index && index <= kMaxChannelIndex) {
    LOG_NOTICE("rx change wifi chn ...\n");
    const int ch = wifi_index_to_channel(index);
    // The settings and the access point's file take the channel together, or the request
    // is not taken: the access point must come back on it after a reboot too.
    if (ap_save_channel(index, ch) != 0) {
      LOG_ERR("the receiver's request for channel index %d is not taken: it could not be saved\n", index);
    } else if (ch == g_device.wifi_channel) {
      LOG_ERR("RX tall TX change Channel error!\n");
      g_device.link_ok = 0;
    } else {
      g_device.wifi_channel = ch;
      LOG_INFO("RX tall TX change Channel!\n");
    }
  }
  reply.chan_req_pending = 0;
}

bool lcd_channel_frame_due() {
  return !(g_device.dev_type == DEV_RX && g_device.link_reply.chan_req_pending == 1);
}

void lcd_send_rx_format_if_changed(int fd) {
  const uint8_t code = static_cast<uint8_t>(lcd_rx_format_code());
  if (code == g_lcd_rx_format_sent) return;
  g_lcd_rx_format_sent = code;
  lcd_send_byte(fd, LCD_CMD_RX_FORMAT, code);
}

}  // namespace

namespace {

// One status cycle; st null: every lookup is made now.
void lcd_refresh_cycle(int fd, LcdStatusState* st, uint32_t now_ms) {
  const int32_t role = g_device.dev_type;
  lcd_send_version(fd);
  lcd_send_device_id(fd);
  if (!st || !st->marker_looked || now_ms - st->marker_ms >= kSlowLookupMs) {
    lcd_check_update_marker();
    if (st) {
      st->marker_looked = true;
      st->marker_ms = now_ms;
    }
  }
  if (g_device.update_marker_seen == 1) lcd_send_update_flag(fd);
  lcd_send_oem_code(fd);
  if (dev_is_tx(role)) lcd_send_byte(fd, LCD_CMD_VIDEO_SOURCE, g_device.video_source);
  const int bars = st ? network_sta_get_signal_level_cached(now_ms, kSlowLookupMs) : network_sta_get_signal_level();
  lcd_send_byte(fd, LCD_CMD_SIGNAL_BARS, bars);
  lcd_send_byte(fd, LCD_CMD_LANGUAGE, g_device.lang_english);
  lcd_send_byte(fd, LCD_CMD_FAN, g_device.fan_on);
  lcd_send_byte(fd, LCD_CMD_WIFI_MODE, lcd_mode_code());
  lcd_send_byte(fd, LCD_CMD_LINK, lcd_link_code());
  lcd_send_byte(fd, LCD_CMD_SIGNAL, lcd_signal_code());
  lcd_send_byte(fd, LCD_CMD_FORMAT, lcd_tx_format_code());
  lcd_send_byte(fd, LCD_CMD_FPS, lcd_fps_value());
  lcd_send_byte(fd, LCD_CMD_INTERCOM, lcd_intercom_code());
  if (dev_is_rx(role)) lcd_send_rx_format_if_changed(fd);
  if (role == DEV_TX) lcd_apply_rx_channel_request();
  if (lcd_channel_frame_due()) lcd_send_channel(fd);
}

}  // namespace

void lcd_refresh_all(int fd) { lcd_refresh_cycle(fd, nullptr, 0); }

void lcd_refresh_all_at(int fd, LcdStatusState* st, uint32_t now_ms) {
  // The cycle's frames go to the line in one write: one system call and one wake-up of the
  // line's reader a cycle instead of one a frame. The line still carries them one byte after
  // the other at its pace, and a frame another thread sends meanwhile goes before or after
  // the cycle, whole.
  static thread_local std::vector<uint8_t> frames;
  frames.clear();
  t_lcd_cycle_frames = &frames;
  lcd_refresh_cycle(fd, st, now_ms);
  t_lcd_cycle_frames = nullptr;
  if (!frames.empty()) lcd_line_write(fd, frames.data(), frames.size());
}

void lcd_refresh_changed(int fd) {
  // The last value sent of each frame that goes only on a change; -1: not sent yet.
  static int32_t last[256];
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto& v : last) v = -1;
  });
  auto send_changed = [fd](uint8_t cmd, int32_t value) {
    const int32_t byte = static_cast<uint8_t>(value);
    if (last[cmd] == byte) return;
    last[cmd] = byte;
    lcd_send_byte(fd, cmd, byte);
  };
  const int32_t role = g_device.dev_type;
  lcd_check_update_marker();
  if (g_device.update_marker_seen == 1) lcd_send_update_flag(fd);
  if (dev_is_tx(role)) send_changed(LCD_CMD_VIDEO_SOURCE, g_device.video_source);
  lcd_send_byte(fd, LCD_CMD_SIGNAL_BARS, network_sta_get_signal_level());
  send_changed(LCD_CMD_LANGUAGE, g_device.lang_english);
  send_changed(LCD_CMD_WIFI_MODE, lcd_mode_code());
  lcd_send_byte(fd, LCD_CMD_LINK, lcd_link_code());
  send_changed(LCD_CMD_SIGNAL, lcd_signal_code());
  send_changed(LCD_CMD_FORMAT, lcd_tx_format_code());
  send_changed(LCD_CMD_FPS, lcd_fps_value());
  send_changed(LCD_CMD_INTERCOM, lcd_intercom_code());
  if (dev_is_rx(role)) lcd_send_rx_format_if_changed(fd);
  if (role == DEV_TX) lcd_apply_rx_channel_request();
  if (lcd_channel_frame_due()) lcd_send_channel(fd);
}

// ---- commands ----

namespace {

// A panel setting that acts at once and is saved: one that cannot be saved holds for this
// run only, and the log says so.
void lcd_save_int(const char* key, int32_t value) {
  if (params_set_int(key, value) != 0)
    LOG_ERR("%s = %d holds until the unit restarts: it could not be saved\n", key, value);
}

void lcd_save_text(const char* key, const char* value) {
  if (params_set_string(key, value) != 0)
    LOG_ERR("%s = %s holds until the unit restarts: it could not be saved\n", key, value);
}

void lcd_on_intercom(uint8_t d) {
  switch (d) {
    case 0:
      g_device.listen_on = 1;
      g_device.speak_on = 1;
      lcd_save_int("ephone:speak_listen", 2);
      break;
    case 1:
      g_device.listen_on = 1;
      g_device.speak_on = 0;
      lcd_save_int("ephone:speak_listen", 1);
      break;
    case 2:
      g_device.listen_on = 0;
      g_device.speak_on = 0;
      lcd_save_int("ephone:speak_listen", 0);
      break;
    default:
      break;
  }
  LOG_INFO("This is a earphone cmd:%d\n", d);
}

void lcd_on_wifi_mode_toggle() {
  if (dev_runs_ap(g_device.dev_type)) {
    if (g_device.wifi_mode == WIFI_MODE_AP_WPS) {
      g_device.wifi_mode = WIFI_MODE_AP;
      LOG_INFO("change wifi mode to ap ...\n");
    } else {
      g_device.wifi_mode = WIFI_MODE_AP_WPS;
      LOG_INFO("change wifi mode to ap_wps ...\n");
    }
  } else {
    if (g_device.wifi_mode == WIFI_MODE_STA_WPS) {
      g_device.wifi_mode = WIFI_MODE_STA;
      LOG_INFO("change wifi mode to sta ...\n");
    } else {
      g_device.wifi_mode = WIFI_MODE_STA_WPS;
      LOG_INFO("change wifi mode to sta_wps ...\n");
    }
  }
}

void lcd_on_channel(int fd, uint8_t d) {
  if (d > kMaxChannelIndex && d != 15 && d != 23) {
    lcd_send_channel_ack(fd);
    return;
  }
  lcd_send_channel_ack(fd);
  const uint8_t index = d == 15 ? 10 : d == 23 ? 13 : d;  // now 0..13
  LOG_INFO("Get change is:%d\n", index);
  if (index == params_get_int("wifi:wifi_ch")) {
    LOG_NOTICE("input the channel is equal play channel, need not change ...\n");
    return;
  }
  const int ch = wifi_index_to_channel(index);
  switch (g_device.dev_type.load()) {
    case DEV_TX:
    case DEV_RX_NET:
      // Automatic: the index alone; the access point keeps its channel.
      if (ch == 0) {
        if (params_set_int("wifi:wifi_ch", index) != 0)
          LOG_ERR("the channel index %d is not taken: it could not be saved\n", index);
        return;
      }
      // The settings and the access point's file take the channel together before the
      // access point moves, or nothing changes.
      if (ap_save_channel(index, ch) != 0) {
        LOG_ERR("the channel change to index %d is not made: it could not be saved\n", index);
        return;
      }
      if (ch == g_device.wifi_channel) {
        LOG_NOTICE("TX change Channel but the same....!\n");
      } else {
        LOG_INFO("now chn = %d, tx change wifi chn to %d\n", g_device.wifi_channel.load(), ch);
        g_device.wifi_channel = ch;
      }
      g_device.link_ok = 0;
      break;
    case DEV_RX:
      if (params_set_int("wifi:wifi_ch", index) != 0) {
        LOG_ERR("the channel change to index %d is not asked of the transmitter: it could not be saved\n", index);
        return;
      }
      g_device.link_reply.chan_req_pending = 1;
      g_device.link_reply.chan_req_repeats = 10;
      g_device.link_reply.chan_req_index = index;
      break;
    default:
      if (params_set_int("wifi:wifi_ch", index) != 0) LOG_ERR("the channel index %d could not be saved\n", index);
      LOG_ERR("the tx net mode do not change chn ....\n");
      break;
  }
}

void lcd_on_role(uint8_t r) {
  if (r == g_device.dev_type) return;
  LOG_INFO("This cmd is change device!!\n");
  // The new role starts in the Wi-Fi mode it saves here: a mode that cannot be saved leaves
  // the unit in its role, without a rename or a reboot.
  if (r == DEV_TX) {
    if (params_set_string("wifi:wifi_mode", "mode_ap") != 0) {
      LOG_ERR("the device is not changed to kv210_tx: its Wi-Fi mode could not be saved\n");
      return;
    }
    g_device.wifi_mode = WIFI_MODE_AP;
    port_system("mv kv210_rx kv210_tx");
    LOG_INFO("The device is kv210_tx!!\n");
  } else if (r == DEV_RX) {
    if (params_set_string("wifi:wifi_mode", "mode_sta") != 0) {
      LOG_ERR("the device is not changed to kv210_rx: its Wi-Fi mode could not be saved\n");
      return;
    }
    g_device.wifi_mode = WIFI_MODE_STA;
    port_system("mv kv210_tx kv210_rx");
    LOG_INFO("The device is kv210_rx!!\n");
  }
  port_sleep(2);
  LOG_NOTICE("======== reboot ....\n");
  port_system("reboot");
}

}  // namespace

void lcd_on_command(int fd, uint8_t cmd, uint8_t len, const uint8_t* data) {
  if (len < 1 || !data) return;  // every command carries its value in the first data byte
  const uint8_t d = data[0];
  switch (cmd) {
    case LCD_CMD_VALUE5:
      if (dev_is_tx(g_device.dev_type)) g_device.panel_value5 = d;
      break;
    case LCD_CMD_INTERCOM:
      lcd_on_intercom(d);
      break;
    case LCD_CMD_WIFI_MODE:
      lcd_on_wifi_mode_toggle();
      break;
    case 22:
    case LCD_CMD_INIT_TABLE:
      break;
    case LCD_CMD_CHANNEL:
      lcd_on_channel(fd, d);
      break;
    case LCD_CMD_FAN:
      g_device.fan_on = d;
      lcd_save_int("fan:on_off", d != 0 ? 1 : 0);
      break;
    case LCD_CMD_INPUT:
      if (d == VIDEO_SOURCE_HDMI || d == VIDEO_SOURCE_SDI) g_device.video_source_req = d;
      break;
    case LCD_CMD_DEVICE:
      lcd_on_role(d);
      break;
    case LCD_CMD_CODE_RATE:
      LOG_NOTICE("[Code Rate]:%d\n", d);
      if (d == 8) {
        LOG_INFO("change video mode to Quatity ...\n");
        g_device.low_latency = 0;
      } else if (d == 4) {
        LOG_INFO("change video mode to latency ...\n");
        g_device.low_latency = 1;
      }
      break;
    case LCD_CMD_USB_IP:
      LOG_NOTICE("[IP]:%d\n", d);
      if (d == 1) {
        LOG_INFO("change usb network to stastic ...\n");
        g_device.usb_net_static = 1;
      } else if (d == 0) {
        LOG_INFO("change usb network to route ...\n");
        g_device.usb_net_static = 0;
      }
      break;
    case LCD_CMD_LANGUAGE:
      g_device.lang_english = d;
      if (d == 0) lcd_save_text("language:luage", "chinese");
      if (d == 1) lcd_save_text("language:luage", "english");
      break;
    default:
      LOG_ERR("The cmd unknow\n");
      break;
  }
}

// ---- threads ----

void lcd_uart_status_step() {
  const int fd = g_lcd_uart_fd;
  if (fd >= 0) lcd_refresh_all(fd);  // 0 is a descriptor like any other
}

uint64_t lcd_uart_status_step_at(LcdStatusState* st, uint32_t now_ms) {
  const int fd = g_lcd_uart_fd;
  if (fd < 0) return 0;
  const uint64_t before = lcd_line_bytes();
  lcd_refresh_all_at(fd, st, now_ms);
  return lcd_line_bytes() - before;
}

void* lcd_uart_status_thread(void*) {
  // The next cycle starts when the line has carried this one (and any answer the receive
  // thread put in between): a faster cycle would only queue frames behind the line.
  LcdStatusState st;
  while (!g_lcd_status_loop.stopped()) {
    const uint64_t line_before = lcd_line_bytes();
    lcd_uart_status_step_at(&st, port_now_ms());
    const uint64_t sent = lcd_line_bytes() - line_before;
    const uint64_t pause_us = sent ? lcd_line_time_us(sent) : uint64_t{kNoPortPauseMs} * 1000u;
    if (g_lcd_status_loop.pause_us(pause_us)) break;
  }
  return nullptr;
}

int lcd_uart_init() { return 0; }

int lcd_uart_start() {
  int ret = g_lcd_rx_loop.start("lcd_uart_rx", lcd_uart_rx_thread);
  if (ret != 0) {
    LOG_ERR("uartpthread fail, ret = %d\n", ret);
    return ret;
  }
  ret = g_lcd_status_loop.start("lcd_uart_status", lcd_uart_status_thread);
  if (ret != 0) {
    LOG_ERR("default_id fail, ret = %d\n", ret);
    return ret;
  }
  return ret;
}

void lcd_uart_stop() {
  g_lcd_rx_loop.ask_stop();
  g_lcd_status_loop.ask_stop();
  g_lcd_rx_loop.stop();
  g_lcd_status_loop.stop();
  const int fd = g_lcd_uart_fd.exchange(-1);
  if (fd >= 0) lcd_uart_close(fd);
}
