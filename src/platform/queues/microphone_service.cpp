#include "platform/queues/microphone_service.h"

#include "common/device_state.h"
#include "platform/queues/ringfifo.h"

// The full message is paced by time: once when drops begin, then at most every 10 s.
IntercomQueue g_micp_buffer(100, "micp buffer is full num = %d\n", 10000);

int micp_buffer_init() { return intercom_queue_init(g_micp_buffer); }
void micp_buffer_reset() { intercom_queue_reset(g_micp_buffer); }
int micp_buffer_free() {
  intercom_queue_free(g_micp_buffer);
  return 0;
}
int micp_buffer_next(int i) { return intercom_queue_next(i); }
int32_t micp_buffer_get(IntercomSlot* out) { return intercom_queue_get(g_micp_buffer, out); }
void micp_buffer_put(const uint8_t* data, int32_t len, uint8_t tag) {
  // With the unit's microphone off nobody sends its frames: they are not queued at all.
  if (g_device.speak_on != 1) return;
  // The send scheduler waits for frames and microphone blocks alike.
  if (intercom_queue_put(g_micp_buffer, data, len, tag)) ringfifo_notify_put(RINGFIFO_PUT_MIC);
}
int32_t micp_buffer_take(uint8_t* dst, size_t cap, uint8_t* tag) {
  return intercom_queue_take(g_micp_buffer, dst, cap, tag);
}
