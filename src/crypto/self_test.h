// Start-up crypto self-test, run at the end of the -n diagnostics.
//
// Checks SHA-1, the per-packet RC4 form and XXTEA against fixed results on
// this build and byte order, reports through log_printf and returns a mask
// of the failed checks. Nothing stops on failure. The two cipher constants
// were computed once with a separate implementation of each cipher; they
// bind the little-endian word order of XXTEA and the filler bytes behind a
// short text.
#pragma once

inline constexpr int kSelfTestSha1Failed = 1;
inline constexpr int kSelfTestRc4Failed = 2;
inline constexpr int kSelfTestXxteaFailed = 4;

// SHA-1 of "this is a test" followed by 1024 bytes of 0x03.
inline constexpr char kSelfTestSha1Hex[] = "D29B143379C5F1E62CB89CE0B45246EE5CC4D3DA";
// Per-packet RC4 of "this is a test" under the key "QWERTYUIOPASDFGH".
inline constexpr char kSelfTestRc4Hex[] = "837633AB877730FE46D4AD4BBF7E";
// XXTEA of the 16 bytes "this is a test", 0x00, 0x03 (text length 14) under
// the same key.
inline constexpr char kSelfTestXxteaHex[] = "A0A5CF1943526A12173EA4B4E3D1B9A4";

// 0 when all checks pass; else the sum of the failed checks' bits.
int crypto_self_test();
