// Fuzzes the front panel's receive parser: any bytes, fed one at a time as the receive
// thread does. Every frame handed on must be one that was on the line: a length of 1..64,
// data inside the parser's buffer, and the checksum of its head, command, length and data.
// The same bytes cut into a stream of good frames (as the panel writes them) must come
// through whole, every frame in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <algorithm>

#include "common/log.h"
#include "platform/lcd_display_uart/lcd_display_uart_pro.h"
#include "tools/panel_sim/panel_proto.h"

namespace {

const uint8_t* g_input = nullptr;
size_t g_at = 0;  // the index of the byte being parsed
size_t g_found = 0;

void check_frame(int fd, uint8_t cmd, uint8_t len, const uint8_t* data) {
  if (fd != 7) abort();
  if (len < 1 || len > LCD_MAX_DATA) abort();
  const uint8_t* buf = g_lcd_rx_state.data;
  if (data < buf || data + len > buf + sizeof g_lcd_rx_state.data) abort();
  // The frame ends with the byte just parsed: head, command, length, data and checksum are
  // the last 5 + len bytes of the input so far.
  const size_t size = 5u + len;
  if (g_at + 1 < size) abort();
  const uint8_t* frame = g_input + g_at + 1 - size;
  if (frame[0] != LCD_FRAME_HEAD1 || frame[1] != LCD_FRAME_HEAD2 || frame[2] != cmd || frame[3] != len) abort();
  if (std::memcmp(frame + 4, data, len) != 0) abort();
  uint8_t sum = 0;
  for (size_t i = 0; i < size - 1; ++i) sum ^= frame[i];
  if (sum != frame[size - 1]) abort();
  ++g_found;
}

std::vector<panel::Frame> g_received;

void record_frame(int, uint8_t cmd, uint8_t len, const uint8_t* data) {
  panel::Frame f;
  f.cmd = cmd;
  f.data.assign(data, data + len);
  g_received.push_back(std::move(f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_set_silent(true);
  g_lcd_rx_state = LcdRxState{};
  g_input = data;
  g_found = 0;
  for (g_at = 0; g_at < size; ++g_at) lcd_frame_parse_byte(7, data[g_at], check_frame);
  if (g_lcd_rx_state.state > 5 || g_lcd_rx_state.len > LCD_MAX_DATA) abort();

  // Good frames made of the input: command, a length taken from the next byte, data.
  std::vector<panel::Frame> sent;
  std::vector<uint8_t> line;
  for (size_t at = 0; at + 2 <= size && sent.size() < 64;) {
    panel::Frame f;
    f.cmd = data[at];
    size_t len = 1 + data[at + 1] % panel::kMaxData;
    at += 2;
    len = std::min(len, size - at);
    if (len == 0) break;
    f.data.assign(data + at, data + at + len);
    at += len;
    const auto bytes = panel::encode(f.cmd, f.data);
    line.insert(line.end(), bytes.begin(), bytes.end());
    sent.push_back(std::move(f));
  }
  g_lcd_rx_state = LcdRxState{};
  g_received.clear();
  for (uint8_t b : line) lcd_frame_parse_byte(7, b, record_frame);
  if (g_received.size() != sent.size()) abort();
  for (size_t i = 0; i < sent.size(); ++i) {
    if (g_received[i].cmd != sent[i].cmd || g_received[i].data != sent[i].data) abort();
  }
  return 0;
}
