// The microphone queue: encoded intercom frames on their way to the peer.
#pragma once

int micp_buffer_init();
