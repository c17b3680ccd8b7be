#!/usr/bin/env python3
"""Seeds for fuzz_lab_registry: registry texts as registry-export writes
them and as an operator might edit them (comments, blank lines, CRLF line
ends, pending secrets, projects), a few that must be refused, and rows for
the database leg that the text form would refuse (see
tests/fuzz/fuzz_lab_registry.cpp).

Usage: fuzz_lab_registry.py [OUTDIR]   (default: tests/fuzz/corpus/fuzz_lab_registry)
"""

import seedfiles

HEAD = ("# tavrin-lab registry\n"
        "# device <uid> <secret|-> <pending secret|->\n"
        "# account <name> <salt> <ready hash>\n"
        "# project <id> <secret text as hex> <uids left>\n")
SECRET = "00112233445566778899AABBCCDDEEFF00112233"
PENDING = "FFEEDDCCBBAA99887766554433221100FFEEDDCC"
SALT = "5A" * 16
READY = "0123456789ABCDEF0123456789ABCDEF01234567"


def hex_text(text):
    return text.encode().hex().upper()


def seeds():
    yield "export", (HEAD
                     + f"device 00:00:00:1b:2c:3d:4e:5f {SECRET} -\n"
                     + f"device 00:00:00:00:00:00:00:0c {SECRET} {PENDING}\n"
                     + "device 80:00:00:12:34:56:78:9a - -\n"
                     + f"account operator {SALT} {READY}\n"
                     + f"project fuzzproject {hex_text('project secret')} 1000\n")
    yield "devices_only", f"device 00:11:22:33:44:55:66:77 {SECRET} -\ndevice 00:11:22:33:44:55:66:78 - {PENDING}\n"
    yield "crlf_and_blanks", f"# edited by hand\r\n\r\ndevice 00:11:22:33:44:55:66:77 {SECRET.lower()} -\r\n\n"
    yield "upper_case_uid", f"device 00:AA:BB:CC:DD:EE:FF:01 {SECRET} -\n"
    yield "accounts", (f"account a {SALT} {READY}\n"
                       + f"account {'n' * 125} {SALT} {READY}\n"
                       + f"account o\"neil\\x {SALT} {READY}\n")
    yield "projects", (f"project p1 {hex_text('s')} 0\n"
                       + f"project {'i' * 127} {hex_text('t' * 79)} 1000000000\n")
    yield "empty", ""
    yield "refused_twice", f"device 00:11:22:33:44:55:66:77 - -\ndevice 00:11:22:33:44:55:66:77 {SECRET} -\n"
    yield "refused_fields", f"device 00:11:22:33:44:55:66:77 {SECRET}\naccount x {SALT}\n"
    yield "refused_unknown", "host 127.0.0.1\n"
    yield "refused_project", f"project a/b {hex_text('s')} 1\nproject p {hex_text('two words')} 1\nproject q 41 4294967296\n"
    yield "refused_long_line", "# " + "x" * 520 + "\n"
    # A NUL ends no field (regressions).
    yield "nul_in_fields", (f"device 00:11:22:33:44:55:66:77\0x - -\n"
                            + f"account n {SALT} {READY}\0\0\n")
    # Rows that only a database edited by hand could hold.
    yield "rows_case_twins", f"device 00:AA:BB:CC:DD:EE:FF:01 {SECRET} -\ndevice 00:aa:bb:cc:dd:ee:ff:01 - {PENDING}\n"
    yield "rows_odd_counts", (f"project p -5 1\nproject q {hex_text('q')} 1e3\n"
                              + f"project r {hex_text('r')} abc\nproject s 00 1\n")
    yield "rows_odd_accounts", f"account {'n' * 126} {SALT} {READY}\naccount n {SALT.lower()} {READY}\n"


def main():
    seedfiles.write("fuzz_lab_registry", ((name, text.encode()) for name, text in seeds()))


if __name__ == "__main__":
    main()
