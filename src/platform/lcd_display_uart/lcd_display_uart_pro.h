// The front panel: the serial link on /dev/ttyAMA2 (port set-up, framing, the receive
// parser and its thread) and what travels on it (the status cycle that the panel shows, the
// commands that the panel sends).
//
// Frame, both directions: 0xAA 0xBB, command, data length N (1..64), N data bytes, and the
// XOR of every byte before it, head bytes included.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- serial link ----

constexpr uint8_t LCD_FRAME_HEAD1 = 0xAA;
constexpr uint8_t LCD_FRAME_HEAD2 = 0xBB;
constexpr size_t LCD_MAX_DATA = 64;
// The checksum over the two head bytes, where every frame's checksum starts.
constexpr uint8_t LCD_HEAD_CHECKSUM = LCD_FRAME_HEAD1 ^ LCD_FRAME_HEAD2;
constexpr const char* LCD_UART_PATH = "/dev/ttyAMA2";

// The receive parser's state; the receive thread's alone.
struct LcdRxState {
  uint8_t state = 0;  // 0 hunt 0xAA, 1 want 0xBB, 2 command, 3 length, 4 data, 5 checksum
  uint8_t cmd = 0;
  uint8_t len = 0;
  uint8_t data[100] = {};
  uint8_t index = 0;
  uint8_t recv_sum = 0;
  uint8_t calc_sum = 0;
};
extern LcdRxState g_lcd_rx_state;

// The configured port, published once by the receive thread; -1 until then.
extern std::atomic<int> g_lcd_uart_fd;

// A frame's body: command, length and data.
struct LcdFrame {
  uint8_t cmd = 0;
  uint8_t len = 0;
  uint8_t data[LCD_MAX_DATA] = {};
};

// Handler of a good frame: descriptor, command, data length, data (valid until the next
// byte is parsed).
using LcdFrameHandler = void (*)(int fd, uint8_t cmd, uint8_t len, const uint8_t* data);

int lcd_uart_open(const char* path);
int lcd_uart_close(int fd);
// speed 115200/19200/9600/4800/2400/1200/300; flow 0 none, 1 RTS/CTS; bits 5..8; stop 1, 2;
// parity 'N', 'E', 'O', 'S' (either case). 0 or -1.
int lcd_uart_set_opt(int fd, int speed, int flow, int bits, int stop, char parity);
int lcd_uart_config(int fd, int speed, int flow, int bits, int stop, char parity);
// Waits up to 1 s for input, then reads up to count bytes: the read's result, -1 when
// nothing arrived.
int lcd_uart_read_timeout(int fd, uint8_t* buf, size_t count);
// The count when the whole write went out; else the pending output is discarded and -1.
int lcd_uart_write(int fd, const uint8_t* buf, size_t count);
uint8_t lcd_frame_checksum(const LcdFrame& frame);
// Sends the frame as one unit (no other frame's byte comes between its bytes); a frame
// longer than LCD_MAX_DATA is not sent.
void lcd_send_frame(int fd, const LcdFrame& frame);
void lcd_send_cmd(int fd, uint8_t cmd, const uint8_t* data, size_t len);
// Feeds one received byte to the parser; calls handler for each good frame.
void lcd_frame_parse_byte(int fd, uint8_t byte, LcdFrameHandler handler);
// The receive thread: opens and configures the port (retrying every 3 s), publishes it,
// then parses what arrives until lcd_uart_stop.
void* lcd_uart_rx_thread(void* arg);
// One pass of the receive loop: reads one byte (waiting up to 1 s) and parses it.
// Returns the read's result (1 for a byte, -1 after a silent second).
int lcd_uart_rx_step(int fd);

// ---- commands and status ----

enum LcdCmd : uint8_t {
  LCD_CMD_SIGNAL = 1,
  LCD_CMD_LINK = 2,
  LCD_CMD_SIGNAL_BARS = 4,
  LCD_CMD_VALUE5 = 5,
  LCD_CMD_CHANNEL_ACK = 15,
  LCD_CMD_FORMAT = 16,
  LCD_CMD_FPS = 17,
  LCD_CMD_INTERCOM = 20,
  LCD_CMD_WIFI_MODE = 21,
  LCD_CMD_CHANNEL = 23,
  LCD_CMD_FAN = 25,
  LCD_CMD_INPUT = 33,
  LCD_CMD_DEVICE = 36,
  LCD_CMD_RX_FORMAT = 37,
  LCD_CMD_VIDEO_SOURCE = 38,
  LCD_CMD_CODE_RATE = 39,
  LCD_CMD_INIT_TABLE = 40,
  LCD_CMD_USB_IP = 41,
  LCD_CMD_VERSION1 = 48,
  LCD_CMD_VERSION2 = 49,
  LCD_CMD_VERSION3 = 50,
  LCD_CMD_DEVICE_ID1 = 64,
  LCD_CMD_DEVICE_ID2 = 65,
  LCD_CMD_DEVICE_ID3 = 66,
  LCD_CMD_LANGUAGE = 88,
  LCD_CMD_UPDATE = 240,
  LCD_CMD_OEM_CODE = 241,
};

// The data byte of the channel acknowledgement (frame 15).
constexpr uint8_t LCD_CHANNEL_ACK_DATA = 23;
// The marker an update leaves for the panel.
constexpr const char* LCD_UPDATE_MARKER = "/tmp/daemon_update";

// The last format code sent with frame 37; the status thread's alone.
extern uint8_t g_lcd_rx_format_sent;

// Returns 0 and does nothing else.
int lcd_uart_init();
// Starts the receive thread, then the status thread; the creation result.
int lcd_uart_start();
// Ends both threads and waits for them (a teardown; the unit never stops them).
void lcd_uart_stop();
void* lcd_uart_status_thread(void* arg);
// One pass of the status thread: a status cycle when the port is published.
void lcd_uart_status_step();
// One status cycle on the descriptor, every lookup made now.
void lcd_refresh_all(int fd);
// What the status thread keeps from one cycle to the next: when it last looked for the
// update marker.
struct LcdStatusState {
  bool marker_looked = false;
  uint32_t marker_ms = 0;
};
// The status thread's cycle at now_ms: the same frames in the same order as lcd_refresh_all,
// but the lookups whose source changes at most a few times a second (the wireless
// statistics, the update marker) are made again only after 250 ms. The stored channel is
// looked up again whenever the settings changed.
// The cycle's frames are handed to the line together, in one write.
void lcd_refresh_all_at(int fd, LcdStatusState* st, uint32_t now_ms);
// One pass of the status thread at now_ms; the bytes it handed to the line.
uint64_t lcd_uart_status_step_at(LcdStatusState* st, uint32_t now_ms);
// Bytes handed to the line since the start (both threads), and the time the line takes to
// carry n bytes at the port's settings, rounded up to the microsecond.
uint64_t lcd_line_bytes();
// Writes handed to the line since the start (both threads).
uint64_t lcd_line_writes();
uint32_t lcd_line_time_us(uint64_t bytes);
// The status cycle that sends most frames only when their value changed.
void lcd_refresh_changed(int fd);
// The frame handler of the receive thread.
void lcd_on_command(int fd, uint8_t cmd, uint8_t len, const uint8_t* data);

void lcd_send_version(int fd);
void lcd_send_device_id(int fd);
void lcd_send_update_flag(int fd);
void lcd_send_oem_code(int fd);
void lcd_send_channel(int fd);
void lcd_send_channel_ack(int fd);
void lcd_send_cmd40(int fd);
void lcd_send_identity(int fd);

int lcd_mode_code();
int lcd_link_code();
int lcd_signal_code();
int lcd_intercom_code();
int lcd_tx_format_code();
int lcd_rx_format_code();
int lcd_fps_value();

