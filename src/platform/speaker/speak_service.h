// The speaker queue: received intercom audio on its way to the intercom decoder.
#pragma once

int speak_buffer_init();
int speak_buffer_free();
