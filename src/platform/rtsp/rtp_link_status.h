// The wire forms of the status channel's two datagrams: the transmitter's status packet
// (56 bytes, little-endian) and the receiver's reply (12 bytes).
#pragma once

#include <cstdint>

struct LinkStatusPacket;
struct LinkReply;

constexpr uint8_t LINK_STATUS_BYTES = 56;
constexpr uint8_t LINK_REPLY_BYTES = 12;
constexpr int32_t LINK_LEVEL_MAX = 8;

// The 56-byte little-endian wire form of a status packet, and back.
void link_status_encode(const LinkStatusPacket& p, uint8_t out[LINK_STATUS_BYTES]);
void link_status_decode(const uint8_t in[LINK_STATUS_BYTES], LinkStatusPacket& p);
// The 12-byte wire form of a reply, and back.
void link_reply_encode(const LinkReply& r, uint8_t out[LINK_REPLY_BYTES]);
void link_reply_decode(const uint8_t in[LINK_REPLY_BYTES], LinkReply& r);
