// The Wi-Fi station of the roles that join the access point.
#pragma once

int sta_manage_start();
void network_sta_kill();
