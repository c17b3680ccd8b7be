#!/usr/bin/env python3
"""Seeds for fuzz_lab_http: one typical request per route of the lab's
admin (its edits of the registry among them), web API, plain UID and
notification sides, and the refusals of the admin check, in the target's
text form (request line, header lines, blank line, body; see
tests/fuzz/fuzz_lab_http.cpp). The web token's signature
and the notification hashes (plain and RC4 form) are computed here from the
token, code and secrets the target's small lab holds, so that they check out.

Usage: fuzz_lab_http.py [OUTDIR]   (default: tests/fuzz/corpus/fuzz_lab_http)
"""
import base64
import hashlib
import hmac
import urllib.parse

import seedfiles

ADMIN_HOST = "127.0.0.1:8089"
ADMIN_TOKEN = "fuzz-admin-token-0123456789abcdef"
DEVICE = "00:00:00:1b:2c:3d:4e:5f"
BARE_DEVICE = "00:00:00:00:00:00:00:0d"
DEVICE_SECRET = "42" * 20  # the registry's text form of the device secret
PROJECT = "fuzzproject"
PROJECT_SECRET = "project secret"
WEB_TOKEN = "00112233445566778899AABBCCDDEEFF"
NOTE_CODE = "0123456789ABCDEF"


def request(method, target, headers=(), body=""):
    lines = [f"{method} {target} HTTP/1.1"] + [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


def admin(method, path, body="", token=ADMIN_TOKEN, extra=()):
    headers = [("Host", ADMIN_HOST)]
    if token is not None:
        headers.append(("Authorization", f"Bearer {token}"))
    headers.extend(extra)
    # A request of a method that carries a body says its length even when
    # it has none, as clients do: the lab refuses one that does not (411).
    if body or method in ("POST", "PUT", "DELETE"):
        headers.append(("Content-Length", str(len(body))))
    return request(method, path, headers, body)


def web(target):
    return request("GET", target, [("Host", "127.0.0.1")])


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for byte in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def note_fields():
    return {
        "device_type": "00:00:00:00:00:00:00:00:00",
        "event_type": "1",
        "timestamp": "20261214093000",
        "message": base64.b64encode(b"door opened").decode(),
        "status": base64.b64encode(b"ok").decode(),
    }


def note_hash(fields):
    data = NOTE_CODE + DEVICE + "".join(fields[name] for name in
                                        ("device_type", "event_type", "timestamp", "message", "status"))
    tag = hmac.new(DEVICE_SECRET.encode(), data.encode(), hashlib.sha1).digest()
    return base64.b64encode(tag).decode()


def note_plain():
    fields = note_fields()
    query = f"transaction_code={NOTE_CODE}&uid={DEVICE}&" + "&".join(f"{k}={v}" for k, v in fields.items())
    return web(f"/v2/send_notification_auth.php?{query}&transaction_hash={note_hash(fields)}")


def note_rc4():
    fields = note_fields()
    sealed = f"uid~{DEVICE}&" + "&".join(f"{k}~{v}" for k, v in fields.items())
    sealed += f"&transaction_hash~{note_hash(fields)}"
    key = hmac.new(DEVICE_SECRET.encode(), NOTE_CODE.encode(), hashlib.md5).digest()
    value = urllib.parse.quote(base64.b64encode(rc4(key, sealed.encode())).decode(), safe="")
    return web(f"/v2/send_notification_auth.php?transaction_code={NOTE_CODE}&uid={DEVICE}&rc4={value}")


def seeds():
    for name, path in (("page", "/"), ("page_css", "/admin.css"), ("page_js", "/admin.js")):
        yield f"admin_{name}", admin("GET", path, token=None)
    for name in ("now", "devices", "metrics", "sessions"):
        yield f"admin_{name}", admin("GET", f"/{name}")
    yield "admin_command", admin("POST", f"/devices/{DEVICE}/command", "reboot")
    yield "admin_secret", admin("POST", f"/devices/{DEVICE}/secret", "00112233445566778899AABBCCDDEEFF00112233\n")
    yield "admin_secret_random", admin("POST", f"/devices/{DEVICE}/secret")
    yield "admin_heartbeat", admin("POST", f"/devices/{DEVICE}/heartbeat")
    yield "admin_shutdown", admin("POST", f"/devices/{BARE_DEVICE}/shutdown")
    yield "admin_cross_site", admin("GET", "/devices", extra=[("Origin", "http://example.invalid"),
                                                              ("Sec-Fetch-Site", "cross-site")])
    yield "admin_same_origin", admin("GET", "/sessions", extra=[("Origin", "http://localhost:8089"),
                                                               ("Sec-Fetch-Site", "same-origin")])
    yield "admin_wrong_token", admin("GET", "/metrics", token="x" * 33)
    yield "web_token", web(f"/api/device/address/get/request/token/{PROJECT}/get")
    signature = hmac.new(PROJECT_SECRET.encode(), WEB_TOKEN.encode(), hashlib.sha1).hexdigest().upper()
    yield "web_auth", web(f"/v1/api/device/address/getbyauth/{WEB_TOKEN}/{signature}")
    yield "web_auth_bad", web(f"/api/device/address/getbyauth/{WEB_TOKEN}/{'0' * 40}")
    yield "web_plain_uid", web("/dws/MyDovriHandler.ashx?func=getuid")
    yield "note_code", web(f"/v2/request_code.php?uid={DEVICE}")
    yield "note_code_unknown", web(f"/v2/request_code.php?uid={BARE_DEVICE}")
    yield "note_send", note_plain()
    yield "note_send_rc4", note_rc4()
    # The registry's edits (JSON bodies) and listings.
    yield "edit_device_secret", admin("PUT", f"/devices/{BARE_DEVICE}", '{"secret": "' + "AB" * 20 + '"}')
    yield "edit_device_unenroll", admin("PUT", f"/devices/{DEVICE}", '{"replace": true, "unenroll": true}')
    yield "edit_device_remove", admin("DELETE", f"/devices/{DEVICE}")
    yield "edit_account", admin("PUT", "/accounts/maker",
                                '{"password": "p\\u00e9", "salt": "00112233445566778899AABBCCDDEEFF"}')
    yield "edit_account_remove", admin("DELETE", "/accounts/maker")
    yield "edit_project_replace", admin("PUT", f"/projects/{PROJECT}", '{"replace": true, "uids": 9}')
    yield "edit_project_add", admin("PUT", "/projects/p2", '{"secret": "abc", "uids": 3}')
    yield "edit_project_remove", admin("DELETE", f"/projects/{PROJECT}")
    yield "admin_accounts", admin("GET", "/accounts")
    yield "admin_projects", admin("GET", "/projects")
    # A NUL inside a UID or a secret must end nothing (regressions).
    yield "nul_admin_uid", admin("POST", f"/devices/{DEVICE}%00x/command", "reboot")
    yield "nul_admin_secret", admin("POST", f"/devices/{DEVICE}/secret", "A" * 40 + "\0B")
    yield "note_sealed_body", request("POST", "/v2/send_notification_auth.php", [("Host", "127.0.0.1")],
                                      "uid~00:00:00:1b:2c:3d:4e:5f&message~aGk=&status~&transaction_hash~QUJD")


def main():
    seedfiles.write("fuzz_lab_http", seeds())


if __name__ == "__main__":
    main()
