// The speaker queue (intercom audio received from the other unit, on its way to the
// intercom decoder), the speaker thread that feeds the decoder, and the level function of
// the microphone path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/queues/intercom_queue.h"

extern IntercomQueue g_speak_buffer;

int speak_buffer_init();
void speak_buffer_reset();
// Safe to call more than once; puts and gets after it are refused.
int speak_buffer_free();
int speak_buffer_next(int i);
int32_t speak_buffer_get(IntercomSlot* out);
// 1 when the block was queued, 0 when it was dropped.
int speak_buffer_put(const uint8_t* data, int32_t len, uint8_t tag);

// Starts the speaker thread for the decoder channel *adec_chn (the pointer must stay valid).
int speak_service_start(int32_t* adec_chn);
void* speak_service_thread(void* arg);
// One pass of the speaker thread: takes the next queued block and sends it to the decoder
// channel, unless the speaker's output is too far ahead (the block is dropped) or the
// decoder refuses it (logged at a limited rate). 1 when a block was taken, 0 when the queue
// was empty.
int speak_service_step(int32_t adec_chn, uint8_t* send_buf);

// Level in decibels of little-endian 16-bit PCM (bytes / 2 samples).
int32_t audio_level_db(const uint8_t* pcm, int32_t bytes);
