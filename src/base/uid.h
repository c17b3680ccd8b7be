// The text forms of a UID and the MAC-based UID.
//
// A UID is 8 bytes, byte 0 first. Its usual text is eight lower-case hex
// pairs joined by colons (23 characters). UID_Extract is lenient: it takes
// up to 8 tokens separated by colons or spaces and leaves the bytes for
// which no token comes as they were.
#pragma once

#include <cstdint>

constexpr int kUidSize = 8;
constexpr int kUidTextSize = 24;  // 23 characters and the terminator

void uid_format(char* dst, const uint8_t* uid);  // dst holds kUidTextSize bytes
bool uid_is_zero(const uint8_t* uid);
// Parses UID text into uid; bytes for which no token comes keep their value.
// A null uid_ascii leaves uid unchanged.
void UID_Extract(uint8_t* uid, const char* uid_ascii);
// uid becomes 00 00 and the six hardware-address bytes of the interface;
// 0 on success, -1 (with a message on standard error, uid untouched) on failure.
int mac_to_uid(const char* iface, uint8_t* uid);
