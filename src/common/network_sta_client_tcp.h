// The pairing client.
#pragma once

int sta_client_start();
