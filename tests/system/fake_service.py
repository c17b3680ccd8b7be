#!/usr/bin/python3
"""A minimal Tavrin service for one device, in plain Python, for scenarios
that need to steer the service side themselves.

It answers a login request with a plaintext challenge (the device's public
address and 16 random bytes), checks the identify against every secret it
knows (always the one any device without a secret uses: UID, UID, four zero
bytes; then those given with --secret and those it handed out itself),
accepts it with an enciphered status 3/0 and answers heartbeats. Commands
come on standard input, one a line, and go to the device under the key of
its last login:

    text <hex>      MSG_COMMAND with ITEM_COMMAND_TEXT
    secret <hex>    MSG_COMMAND with ITEM_NEW_SECRET (then also a known secret)
    grant <hex>     MSG_SESSION_GRANT with these items (the end item is added)
    quit

Every event is a line on standard output beginning with "fake ":
"fake ready", "fake request from A:P", "fake identify key=NAME" (uid, or
secret:HEX), "fake identify unknown", "fake status code C detail D" (the
detail as the device writes it, big-endian), "fake heartbeat",
"fake keepalive", "fake sent KIND", "fake other type T". The program ends
by itself after --seconds.
"""
import argparse
import hashlib
import os
import select
import socket
import struct
import sys
import time

import indie_peer as ip

MSG_COMMAND = 9
ITEM_NEW_SECRET = 64
ITEM_COMMAND_TEXT = 65


def say(text):
    sys.stdout.write("fake " + text + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=5959)
    parser.add_argument("--uid", required=True)
    parser.add_argument("--secret", action="append", default=[])
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()

    uid = ip.uid_parse(args.uid)
    known = [("uid", uid * 2 + bytes(4))]
    known += [("secret:" + s.upper(), bytes.fromhex(s)) for s in args.secret]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    device = None
    challenge = None
    block = None
    sequence = 0
    end = time.monotonic() + args.seconds

    def send_enciphered(msg_type, body, kind):
        nonlocal sequence
        if block is None or device is None:
            say("not logged in, %s not sent" % kind)
            return
        sequence += 1 + (sequence % 7)
        plain = struct.pack("<I", sequence) + struct.pack(">HH", msg_type, 0) + body
        sock.sendto(block[16:20] + ip.xxtea_encrypt(plain, block[:16]), device)
        say("sent " + kind)

    say("ready")
    stdin_open = True
    while time.monotonic() < end:
        watched = [sock] + ([sys.stdin] if stdin_open else [])
        ready, _, _ = select.select(watched, [], [], max(0.0, end - time.monotonic()))
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                stdin_open = False
                continue
            words = line.split()
            if not words:
                continue
            if words[0] == "quit":
                break
            value = bytes.fromhex(words[1]) if len(words) > 1 else b""
            if words[0] == "text":
                send_enciphered(MSG_COMMAND, ip.items((ITEM_COMMAND_TEXT, value)), "text")
            elif words[0] == "secret":
                known.append(("secret:" + value.hex().upper(), value))
                send_enciphered(MSG_COMMAND, ip.items((ITEM_NEW_SECRET, value)), "secret")
            elif words[0] == "grant":
                send_enciphered(ip.MSG_SESSION_GRANT, value + b"\x00\x00", "grant")
        if sock not in ready:
            continue
        data, sender = sock.recvfrom(2048)
        if data == b"\x02":
            say("keepalive")
            continue
        if len(data) < 12:
            continue
        if data[:8] == bytes(8) and struct.unpack(">H", data[8:10])[0] == ip.MSG_AUTH_REQUEST:
            device = sender
            challenge = os.urandom(16)
            say("request from %s:%d" % sender)
            sock.sendto(ip.header(bytes(4), 0, ip.MSG_AUTH_CHALLENGE, 0) + ip.items(
                (ip.ITEM_ADDRESS, ip.address_value(*sender)), (ip.ITEM_CHALLENGE, challenge)),
                sender)
            continue
        plain = None
        if block is not None and data[:4] == block[16:20]:
            body = ip.xxtea_decrypt(data[4:], block[:16])
            plain = None if body is None else data[:4] + body
        if plain is None and challenge is not None:
            # A new login: find the secret whose key block the device used.
            for name, secret_hash in known:
                candidate = hashlib.sha1(secret_hash + challenge).digest()
                if data[:4] != candidate[16:20]:
                    continue
                body = ip.xxtea_decrypt(data[4:], candidate[:16])
                if body is None:
                    continue
                text = data[:4] + body
                if struct.unpack(">H", text[8:10])[0] != ip.MSG_IDENTIFY or \
                        ip.item_find(text[12:], ip.ITEM_KEY_PROOF) != candidate:
                    continue
                block, plain, device = candidate, text, sender
                say("identify key=%s" % name)
                break
        if plain is None:
            say("undecipherable %d bytes" % len(data))
            continue
        msg_type = struct.unpack(">H", plain[8:10])[0]
        body = plain[12:]
        if msg_type == ip.MSG_IDENTIFY:
            send_enciphered(ip.MSG_STATUS, ip.items((ip.ITEM_STATUS, b"\x00\x03\x00\x00")),
                            "accept")
        elif msg_type == ip.MSG_STATUS:
            status = ip.item_find(body, ip.ITEM_STATUS)
            if status is not None and len(status) == 4:
                code, detail = struct.unpack(">HH", status)
                say("status code %d detail %d" % (code, detail))
            else:
                say("status without a status item")
        elif msg_type == ip.MSG_KEEPALIVE:
            say("heartbeat")
            send_enciphered(ip.MSG_STATUS, ip.items((ip.ITEM_STATUS, b"\x00\x05\x00\x00"),
                                                    (ip.ITEM_ADDRESS, ip.address_value(*sender))),
                            "heartbeat answer")
        else:
            say("other type %d" % msg_type)
    say("done")


if __name__ == "__main__":
    main()
