"""The OAuth key set in mirvakd is kept current: after the provider rotates its
signing key, a bearer token signed with the new key is accepted without a
restart, once the cached set has aged out (five minutes by default, three seconds
here through MIRVAK_OAUTH_JWKS_FRESH_SECS), and the old key is refused from
then on. The provider is a small HTTPS key-set server on loopback."""

import base64
import http.server
import json
import ssl
import threading
import time

import jwt
import requests
from cryptography.hazmat.primitives.asymmetric import ec

from test_jmap import ALICE, CORE, start
from test_smtp_checks import AUDIENCE, ISSUER

FRESH = 3  # seconds a fetched key set is used without a fetch (MIRVAK_OAUTH_JWKS_FRESH_SECS)


def b64url_int(n):
    return base64.urlsafe_b64encode(n.to_bytes(32, "big")).rstrip(b"=").decode()


class RotatingProvider:
    """Serves the key set of its current key; rotate() replaces the key."""

    def __init__(self, pki):
        self.keys = {}
        self.current = None
        self.fetches = []
        provider = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = provider.key_set()
                provider.fetches.append(time.monotonic())
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.rotate()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(pki / "cell.pem", pki / "cell.key")
        self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.jwks_uri = f"https://127.0.0.1:{self.server.server_address[1]}/jwks"
        self.ca_file = str(pki / "ca.pem")

    def rotate(self):
        self.current = f"k{len(self.keys) + 1}"
        self.keys[self.current] = ec.generate_private_key(ec.SECP256R1())
        return self.current

    def key_set(self):
        pub = self.keys[self.current].public_key().public_numbers()
        return json.dumps({"keys": [{"kty": "EC", "crv": "P-256", "kid": self.current, "use": "sig",
                                     "x": b64url_int(pub.x), "y": b64url_int(pub.y)}]}).encode()

    def token(self, kid):
        now = int(time.time())
        return jwt.encode({"iss": ISSUER, "aud": AUDIENCE, "email": ALICE, "email_verified": True, "iat": now,
                           "exp": now + 900}, self.keys[kid], algorithm="ES256", headers={"kid": kid})


def echo(base, token):
    return requests.post(f"{base}/jmap", headers={"Authorization": f"Bearer {token}",
                                                  "Content-Type": "application/json"},
                         data=json.dumps({"using": [CORE], "methodCalls": [["Core/echo", {}, "c"]]}), timeout=60)


def test_a_rotated_signing_key_is_accepted_without_a_restart(mirvakd, pki):
    provider = RotatingProvider(pki)
    try:
        d, base = start(mirvakd, {"MIRVAK_OAUTH_ISSUER": ISSUER, "MIRVAK_OAUTH_AUDIENCE": AUDIENCE,
                                  "MIRVAK_OAUTH_JWKS_URI": provider.jwks_uri, "MIRVAK_OAUTH_JWKS_FRESH_SECS": str(FRESH),
                                  "SSL_CERT_FILE": provider.ca_file})
        assert echo(base, provider.token("k1")).status_code == 200, d.log
        assert len(provider.fetches) == 1
        first_fetch = provider.fetches[0]
        new = provider.rotate()
        # While the fetched set is fresh it is used as it is.
        assert echo(base, provider.token(new)).status_code == 401
        assert echo(base, provider.token("k1")).status_code == 200
        assert len(provider.fetches) == 1
        # Once it has aged out, the next check fetches the new set.
        time.sleep(max(0.0, first_fetch + FRESH + 1 - time.monotonic()))
        assert echo(base, provider.token(new)).status_code == 200, d.log
        assert len(provider.fetches) == 2
        assert echo(base, provider.token("k1")).status_code == 401
        assert d.stop() == 0
    finally:
        provider.server.shutdown()
