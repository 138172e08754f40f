#include "platform/speaker/speak_service.h"

#include "common/log.h"

int speak_buffer_init() {
  LOG_NOTICE("speak_buffer_init: intercom queues not built yet\n");
  return 0;
}

int speak_buffer_free() { return 0; }
