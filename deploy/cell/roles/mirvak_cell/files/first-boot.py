#!/usr/bin/python3
"""First-boot provisioning of a cell, through the server's admin API with the
client credential of /etc/quorvel/admin.env, as `quorvel install` does on a
solo host: the tenant Platform, the mail domain, postmaster@ and abuse@
(no password) and the admin mailbox with a minted password. Arguments: the
admin API's address (host:port), the mail domain, the admin address. Prints
one JSON object: {"lines": [...], "password": <minted password or null>}."""
import json
import secrets
import sys
import urllib.error
import urllib.parse
import urllib.request

api, domain, admin = sys.argv[1], sys.argv[2], sys.argv[3]
ROOT = f"http://{api}/admin/api"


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
    req = urllib.request.Request(ROOT + path, data=data, headers=headers, method=method)
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        text = e.read()[:300].decode("utf-8", "replace")
        sys.exit(f"{method} {path.split('?')[0]} answered {e.code}: {text}")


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
