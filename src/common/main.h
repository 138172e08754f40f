// Start-up in the role that the executable's name selects, and the shutdown on signals.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/device_state.h"

constexpr const char* KV_VERSION = "v1.2.4";
constexpr const char* KV_PRODUCT_CODE = "KV4410";
constexpr const char* KV_VERSION_DIR = "/plor/version/";

extern int32_t g_version_major;
extern int32_t g_version_minor;
extern int32_t g_version_patch;

// The whole start-up; returns -1 when the role cannot be decided, otherwise never returns.
int main_run(int argc, char** argv);

int main_check_dev_type(const char* argv0);
void main_init_services();
void main_print_version();
int main_write_version_stamp();
int main_get_oem_code();
void main_install_signals();
int main_start_network();
int main_start_av_thread();
int main_start_rtsp_thread();
void main_on_signal(int signo);
int main_read_version_file(char* dest);

// Sets a media sequence's run flag unless a shutdown has already been asked for; the
// shutdown's clearing of the flags and this check exclude each other, so a stop that
// arrives before a sequence starts is never lost. False: do not start.
bool main_set_run_flag(i32& run_flag);
// Clears a media sequence's run flag and wakes the sequence that waits on it. Every stop
// other than the shutdown (which clears both flags itself) goes through this.
void main_clear_run_flag(i32& run_flag);
// Waits while the run flag is 1; a clear by main_clear_run_flag or the shutdown ends the
// wait at once. The flag is looked at every poll period as well (the sequences' 4 s).
void main_wait_run_flag(i32& run_flag, std::chrono::milliseconds poll = std::chrono::seconds(4));
bool main_shutdown_latched();
