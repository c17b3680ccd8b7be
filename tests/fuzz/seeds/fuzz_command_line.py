#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_command_line: argument words joined with NUL
bytes (the program name is added by the target), one command line of each
form the parser knows.

Usage: fuzz_command_line.py [output directory]
(default: tests/fuzz/corpus/fuzz_command_line beside this script's folder)
"""

import seedfiles

USER = "dXNlcg=="  # base64 of "user"
PASSWORD = "cGFzcw=="  # base64 of "pass"
PEER = "80:00:00:00:00:00:00:01"

SEEDS = {
    "help": ["-h"],
    "unknown_option": ["-q"],
    "empty_word": [""],
    "daemon_pid_file": ["-d", "/tmp/tavrin.pid", "-s"],
    "daemon_then_option": ["-d", "-i"],
    "config_file_quoted": ["-f", '"my tavrin.conf"'],
    "device_settings": ["-uid", "0011223344556677", "-sn", "8899aabbccddeeff", "-life", "600", "-side", "5000"],
    "server_with_port": ["-y", "fe1.tavrin.test:5960", "-v"],
    "server_without_port": ["-y", "fe1.tavrin.test:"],
    "web_auth": ["-u", "admin:secretpassword", "-z", "8080"],
    "auth_quoted": ["-a", '"a-secret"', "-i"],
    "auth_without_value": ["-a", "-s"],
    "ports": ["-x", "T8080", "T22", "U53", "-t", "127.0.0.1"],
    "ports_udp_first": ["-x", "U53"],
    "account_client": ["-c", USER, PASSWORD, PEER, "T5959", "2", "127.0.0.1", "8"],
    "account_client_lifetime": ["-c", USER, PASSWORD, PEER, "T5959", "1", "0.0.0.0", "8", "600", "30"],
    "account_client_udp": ["-c", USER, PASSWORD, PEER, "U5959", "1", "0.0.0.0", "8"],
    "account_client_short": ["-c", USER, PASSWORD],
    "hashed_client": ["-p", USER, "00112233445566778899aabbccddeeff00112233", PEER, "T5959", "2",
                      "127.0.0.1", "127.0.0.0", "8", "600", "30"],
    "login_test": ["-g", USER, PASSWORD, "fe1.tavrin.test", "5959", "60"],
    "device_test": ["-j", "0011223344556677", "fe1.tavrin.test", "5959", "60"],
    "device_test_verify": ["-j", "0011223344556677", "fe1.tavrin.test", "5959", "60", "v"],
    "udp_log": ["-l", "5000", "dev1", "-unixpid"],
    "udp_log_missing_id": ["-l", "5000", "-s"],
    "note_collect": ["-notecl", "80:00:00:00:00:00:00:01", "secret", "status", "message"],
    "value_missing": ["-uid"],
}


def main():
    seedfiles.write("fuzz_command_line", ((name, b"\x00".join(w.encode() for w in words))
                                           for name, words in SEEDS.items()))


if __name__ == "__main__":
    main()
