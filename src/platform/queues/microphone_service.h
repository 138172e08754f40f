// The microphone queue: encoded intercom frames on their way to the peer.
#pragma once

#include <cstdint>

#include "platform/queues/intercom_queue.h"

extern IntercomQueue g_micp_buffer;

int micp_buffer_init();
void micp_buffer_reset();
int micp_buffer_free();
int micp_buffer_next(int i);
int32_t micp_buffer_get(IntercomSlot* out);
// Queued only while the unit speaks (speak_on 1): with its microphone off nobody sends them.
void micp_buffer_put(const uint8_t* data, int32_t len, uint8_t tag);
// The next block copied into dst (at most cap bytes); its length, 0 when none.
int32_t micp_buffer_take(uint8_t* dst, size_t cap, uint8_t* tag);
