// The net-role link server.
#pragma once

int ap_service_net_start();
