#!/usr/bin/python3
"""First-boot provisioning of a cell, through the server's admin API with the
client credential of /etc/quorvel/admin.env, as `quorvel install` does on a
solo host: the tenant Platform, the mail domain, postmaster@ and abuse@
(no password) and the admin mailbox with a minted password. Arguments: the
admin API's address (host:port), the mail domain, the admin address. Prints
one JSON object: {"lines": [...], "password": <minted password or null>}."""
import http.client
import json
import os
import pwd
import secrets
import socket
import sys
import time
import urllib.parse

api, domain, admin = sys.argv[1], sys.argv[2], sys.argv[3]
ROOT = "/admin/api"
SERVICE_USER = "mirvak"


def table_endpoint(text):
    """An address of /proc/net/tcp{,6} ("0100007F:1F90") as (16 bytes, port)."""
    ip, port = text.split(":")
    raw = b"".join(int(ip[i:i + 8], 16).to_bytes(4, sys.byteorder) for i in range(0, len(ip), 8))
    return (b"\0" * 10 + b"\xff\xff" + raw if len(raw) == 4 else raw), int(port, 16)


def endpoint(addr):
    host, port = addr[0], addr[1]
    raw = socket.inet_pton(socket.AF_INET6, host) if ":" in host else b"\0" * 10 + b"\xff\xff" + socket.inet_aton(host)
    return raw, port


def peer_owner(sock):
    """The uid owning the server's end of the connection (that of the socket it listens on), from the kernel's
    socket table; None when it is not on this machine."""
    local, remote = endpoint(sock.getpeername()), endpoint(sock.getsockname())
    for _ in range(20):
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                rows = open(table).read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                w = row.split()
                if len(w) > 7 and table_endpoint(w[1]) == local and table_endpoint(w[2]) == remote:
                    return int(w[7])
        time.sleep(0.005)
    return None


class ServerConnection(http.client.HTTPConnection):
    """Sends nothing to a listener that is not the server's: any local user can bind the port while it is free."""

    def connect(self):
        super().connect()
        owner = peer_owner(self.sock)
        allowed = {0, os.geteuid()}
        try:
            allowed.add(pwd.getpwnam(SERVICE_USER).pw_uid)
        except KeyError:
            pass
        if owner not in allowed:
            self.sock.close()
            try:
                who = f"{pwd.getpwuid(owner).pw_name} (uid {owner})" if owner is not None else None
            except KeyError:
                who = f"uid {owner}"
            sys.exit(f"refusing to send the credential to {api}: " +
                     (f"the socket listening there belongs to {who}, not to the server's user {SERVICE_USER}"
                      if who else "its listening socket is not in this machine's socket table"))


def env_file(path):
    out = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                out[k.strip()] = v.strip().strip("'\"")
    return out


def call(method, path, body=None, form=False, token=None):
    headers = {}
    data = None
    if form:
        data = urllib.parse.urlencode(body).encode()
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    elif body is not None:
        data = json.dumps(body, sort_keys=True).encode()
        headers["Content-Type"] = "application/json"
    if token:
        headers["Authorization"] = "Bearer " + token
    host, _, port = api.rpartition(":")
    conn = ServerConnection(host.strip("[]"), int(port), timeout=20)
    try:
        conn.request(method, ROOT + path, body=data, headers=headers)
        r = conn.getresponse()
        raw = r.read()
    finally:
        conn.close()
    if r.status >= 400:
        sys.exit(f"{method} {path.split('?')[0]} answered {r.status}: {raw[:300].decode('utf-8', 'replace')}")
    return r.status, json.loads(raw or b"null")


def listing(path, token):
    cursor = None
    for _ in range(1000):
        sep = "&" if "?" in path else "?"
        page = call("GET", path + sep + "limit=50" + ("&cursor=" + urllib.parse.quote(cursor, safe="") if cursor else ""),
                    token=token)[1]
        yield from page.get("items") or []
        cursor = page.get("nextCursor")
        if not cursor:
            return
    sys.exit(f"the listing of {path} did not end — refusing to loop")


cred = env_file("/etc/quorvel/admin.env")
if "MIRVAK_ADMIN_CLIENT_ID" not in cred or "MIRVAK_ADMIN_CLIENT_SECRET" not in cred:
    sys.exit("admin.env has no MIRVAK_ADMIN_CLIENT_ID / MIRVAK_ADMIN_CLIENT_SECRET")
status, answer = call("POST", "/oauth/token", {"grant_type": "client_credentials",
                                               "client_id": cred["MIRVAK_ADMIN_CLIENT_ID"],
                                               "client_secret": cred["MIRVAK_ADMIN_CLIENT_SECRET"]}, form=True)
token = answer.get("access_token") if isinstance(answer, dict) else None
if not token:
    sys.exit("the token answer had no access_token")

lines = []
tenant = next((t.get("id") for t in listing("/tenants", token) if t.get("name") == "Platform"), None)
if tenant:
    lines.append(f"tenant Platform already exists ({tenant})")
else:
    tenant = call("POST", "/tenants", {"name": "Platform"}, token=token)[1]["id"]
    lines.append(f"created tenant Platform ({tenant})")
d = call("POST", "/domains", {"domain": domain, "tenant": tenant}, token=token)[1]
lines.append(f"domain {domain} present (id {d.get('id') if isinstance(d, dict) else '?'})")
accounts = f"/tenants/{urllib.parse.quote(tenant, safe='')}/accounts"
existing = {a.get("address") for a in listing(accounts, token)}
for local in ("postmaster", "abuse"):
    address = f"{local}@{domain}"
    if address in existing:
        lines.append(f"{address} already exists")
    else:
        call("POST", accounts, {"displayName": local, "domain": domain, "localPart": local}, token=token)
        lines.append(f"created {address} (role mailbox, no password)")
password = None
if admin in existing:
    lines.append(f"{admin} already exists — its password is whatever it was; nothing is minted")
else:
    password = secrets.token_hex(12)
    call("POST", accounts, {"displayName": "Platform admin", "domain": domain, "localPart": admin.split("@", 1)[0],
                            "password": password}, token=token)
    lines.append(f"created {admin} with a minted password")
print(json.dumps({"lines": lines, "password": password}))
