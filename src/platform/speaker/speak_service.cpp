#include "platform/speaker/speak_service.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/run_flags.h"
#include "platform/queues/ringfifo.h"
#include "platform/queues/audio_playout.h"
#include "port/mpp/mpp.h"
#include "port/port.h"

IntercomQueue g_speak_buffer(50, "speak buffer is full num = %d\n");

int speak_buffer_init() { return intercom_queue_init(g_speak_buffer); }
void speak_buffer_reset() { intercom_queue_reset(g_speak_buffer); }
int speak_buffer_free() {
  intercom_queue_free(g_speak_buffer);
  return 0;
}
int speak_buffer_next(int i) { return intercom_queue_next(i); }
int32_t speak_buffer_get(IntercomSlot* out) { return intercom_queue_get(g_speak_buffer, out); }
int speak_buffer_put(const uint8_t* data, int32_t len, uint8_t tag) {
  int queued = intercom_queue_put(g_speak_buffer, data, len, tag);
  if (queued) ringfifo_notify_put(RINGFIFO_PUT_SPEAK);  // the speaker thread waits for blocks
  return queued;
}

int speak_service_step(int32_t adec_chn, uint8_t* send_buf) {
  std::memset(send_buf, 0, INTERCOM_BLOCK_BYTES);
  uint8_t tag = 0;
  int32_t len = intercom_queue_take(g_speak_buffer, send_buf, INTERCOM_BLOCK_BYTES, &tag);
  if (len <= 0) return 0;
  // The speaker plays live: a block that would only wait behind others at the output is
  // dropped, and a refused one costs that block alone.
  AudioPlayout& out = audio_playout_speaker();
  if (audio_playout_admit(&out, port_now_ms()) == PlayoutVerdict::drop) return 1;
  AudioStream stream{};
  stream.addr = send_buf;
  stream.u32Len = static_cast<uint32_t>(len);
  int32_t ret = HI_MPI_ADEC_SendStream(adec_chn, &stream, 1);
  if (ret != 0) {
    audio_playout_lost(&out, port_now_ms());
    LOG_ERR_RATE(1000, "HI_MPI_ADEC_SendStream(%d) failed with %#x!\n", adec_chn, static_cast<unsigned>(ret));
  }
  return 1;
}

void* speak_service_thread(void* arg) {
  int32_t chn = arg ? *static_cast<int32_t*>(arg) : 0;
  LOG_INFO("ADEC chn = %d\n", chn);
  auto* send_buf = static_cast<uint8_t*>(std::malloc(INTERCOM_BLOCK_BYTES));
  if (!send_buf) {
    LOG_ERR("malloc failed!\n");
    return nullptr;
  }
  // A shutdown that came before this thread started is not undone here.
  if (run_flag_set(g_device.speaker_running)) {
    while (g_device.speaker_running) {
      constexpr uint32_t kinds = RINGFIFO_PUT_SPEAK | RINGFIFO_PUT_OTHER;
      uint64_t seen = ringfifo_put_generation(kinds);
      int r = speak_service_step(chn, send_buf);
      if (r == 0) {
        // Idle: wait for the next block put into the speaker queue (it ends the wait early).
        ringfifo_wait_put(seen, 20000, kinds);
      } else if (g_speak_buffer.count.load() < 2) {
        port_usleep(100);
      }
      // A backlog (a burst after a stall) is taken at once: what the speaker can still
      // play in time goes to it, and the queue has room for what comes next.
    }
  }
  LOG_INFO("close pafd_t ...\n");
  std::free(send_buf);
  return nullptr;
}

int speak_service_start(int32_t* adec_chn) {
  LOG_INFO("adchn = %d\n", adec_chn ? *adec_chn : -1);
  int ret = kv_thread_start(nullptr, "speak_service", speak_service_thread, adec_chn, true);
  if (ret != 0) {
    LOG_ERR("speaker service tcp thread create faile ...\n");
    return ret;
  }
  return 0;
}

int32_t audio_level_db(const uint8_t* pcm, int32_t bytes) {
  if (!pcm || bytes < 2) return 0;
  int32_t samples = bytes / 2;
  double sum = 0.0;
  for (int32_t i = 0; i < samples; ++i) {
    auto v = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    sum += std::fabs(static_cast<double>(v));
  }
  double mean = sum / samples;
  if (mean > 0) return static_cast<int32_t>(20.0 * std::log10(mean));
  return 0;
}
