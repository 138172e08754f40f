// Bitrate adaptation of the transmitter.
#include "common/log.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"
