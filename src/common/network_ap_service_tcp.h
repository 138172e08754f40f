// The pairing server.
#pragma once

int ap_service_start();
