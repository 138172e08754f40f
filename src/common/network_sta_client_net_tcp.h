// The net-role link client.
#pragma once

int sta_client_net_start();
