// The receiver's RTSP client.
#pragma once

int rtspclient_module_init();
int rtspclient_start();
int rtspclient_stop();
int rtspclient_restart();
