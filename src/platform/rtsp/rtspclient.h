// The receiver's RTSP client.
#pragma once

int rtspclient_module_init();
int rtspclient_stop();
