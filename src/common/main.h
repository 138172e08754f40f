// Start-up in the role that the executable's name selects, and the shutdown on signals.
#pragma once

#include <cstdint>

#include "common/device_state.h"
#include "common/version.h"

constexpr const char* KV_VERSION_DIR = "/plor/version/";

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
