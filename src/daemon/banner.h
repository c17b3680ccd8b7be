// The start-up banner and the usage text of tavrinOstrad.
#pragma once

// Four lines: build date and time, version and notice, the build's feature
// words with the pool size, the target chip family.
void print_banner();

// "usage: <program> ..." and the option lines, on standard output.
void print_usage(const char* program);

// The build date and time as the banner shows them ("Dec 13 2026", "19:22:57").
const char* build_date_text();
const char* build_time_text();
// The maker's notice of the version line.
const char* maker_notice();
// The chip family of the last line, chosen when the program is compiled:
// "ARMv7-A", "ARM" (other 32-bit ARM), "AArch64", "x86-64", "x86" or "generic".
const char* chip_family();
