#include "hal/hi3520dv400/hi3520d_hal_api.h"

#include "common/device_state.h"
#include "common/log.h"
#include "common/main.h"
#include "port/port.h"

namespace {
// Holds the role's run flag up until the shutdown clears it, polling every 4 s.
int run_until_stopped(i32& run_flag, const char* what) {
  if (!main_set_run_flag(run_flag)) return 0;  // a stop came before the sequence started
  LOG_NOTICE("%s: media pipeline not built yet\n", what);
  while (run_flag) port_sleep(4);
  return 0;
}
}  // namespace

int hal_tx_main() { return run_until_stopped(g_device.tx_hal_running, "hal_tx_main"); }

int hal_rx_main() { return run_until_stopped(g_device.rx_hal_running, "hal_rx_main"); }
