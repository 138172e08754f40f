/*
 * Provides the microphone queue's init call, which logs a notice, allocates nothing and returns 0.
 */
#include "platform/speaker/microphone_service.h"

#include "common/log.h"

int micp_buffer_init() {
  LOG_NOTICE("micp_buffer_init: intercom queues not built yet\n");
  return 0;
}
