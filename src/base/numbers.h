// Number and address texts as the command line and the key lines write them.
//
// decimal_value reads like the C library's atoi (blanks, an optional sign,
// then digits; anything else ends the number, no digits give 0) but never
// overflows: the value wraps to its low 32 bits. ipv4_from_dotted fills the
// bytes of an address part by part and leaves the bytes of missing or empty
// parts as they were; addresses are kept in network byte order.
#pragma once

#include <cstdint>

int32_t decimal_value(const char* text);

// Splits text at '.' (and its end) into at most four parts; each non-empty
// part's decimal value (low 8 bits) becomes the byte of its position.
void ipv4_from_dotted(uint32_t& address, const char* text);

// The four bytes of a network-order address, first part first.
void ipv4_bytes(uint32_t address, uint8_t out[4]);
