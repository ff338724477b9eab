#!/usr/bin/python3
"""A small OpenID Connect issuer for the simulated API server (standard library only).

Started by apiserver.py --oidc in the same process: it serves the discovery
document and the token endpoint over TLS with a certificate of its own CA,
and the API server accepts the id-tokens it signs while they are not expired.

    oidc.py mint --state-dir DIR [--ttl SECONDS] [--no-exp]

prints an id-token that the server of DIR accepts (a negative --ttl gives an
expired one). See README.md for the files under DIR/oidc.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from tls_server import SERVER_EXT, TlsServer, certs_with_cache, make_ca, make_leaf

PATH_PREFIX = "/dex"


def _b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def _unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _make_certs(d):
    """The issuer's own CA and its server certificate (127.0.0.1, localhost)."""
    make_ca(d, "ca", "sim-idp-ca")
    make_leaf(d, "server", "ca", "/CN=sim-idp", SERVER_EXT, 7)
    for fn in ("ca.key", "server.key"):
        os.chmod(os.path.join(d, fn), 0o600)


def _write_atomic(path, text, mode=0o600):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def _signing_key(d):
    path = os.path.join(d, "signing.key")
    if not os.path.exists(path):
        _write_atomic(path, secrets.token_hex(32) + "\n")
    with open(path) as f:
        return bytes.fromhex(f.read().strip())


def mint(d, issuer, ttl=3600, with_exp=True):
    """An HS256 id-token for `issuer`, expiring `ttl` seconds from now."""
    header = {"alg": "HS256", "typ": "JWT"}
    now = int(time.time())
    claims = {"iss": issuer, "sub": "sim-oidc-user", "aud": "meshgather", "iat": now,
              "nonce": secrets.token_hex(4)}
    if with_exp:
        claims["exp"] = now + ttl
    signing_input = _b64url(json.dumps(header).encode()) + "." + _b64url(json.dumps(claims).encode())
    sig = hmac.new(_signing_key(d), signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + _b64url(sig)


def verify(d, issuer, token):
    """True for an id-token this issuer signed that has not expired."""
    parts = token.split(".")
    if len(parts) != 3:
        return False
    signing_input = parts[0] + "." + parts[1]
    want = hmac.new(_signing_key(d), signing_input.encode(), hashlib.sha256).digest()
    try:
        if not hmac.compare_digest(_unb64url(parts[2]), want):
            return False
        claims = json.loads(_unb64url(parts[1]))
    except (ValueError, TypeError):
        return False
    return claims.get("iss") == issuer and isinstance(claims.get("exp"), (int, float)) and claims["exp"] > time.time()


class Issuer:
    """The issuer's state: its settings (config.json, re-read when it changes) and live refresh tokens."""

    def __init__(self, d, url):
        self.dir = d
        self.url = url  # issuer URL, without a trailing "/"
        self.lock = threading.Lock()
        self.config_key = None
        self.config = {}
        self.refresh_tokens = set()
        self.log = open(os.path.join(d, "requests.log"), "a", buffering=1)

    def settings(self):
        path = os.path.join(self.dir, "config.json")
        st = os.stat(path)
        key = (st.st_ino, st.st_mtime_ns, st.st_size)
        if key != self.config_key:
            with open(path) as f:
                self.config = json.load(f)
            self.config_key = key
            self.refresh_tokens = set(self.config.get("refresh_tokens", []))
        return self.config

    def record(self, line):
        self.log.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sim-idp"

    def log_message(self, fmt, *args):
        pass

    def _send(self, code, obj, ctype="application/json"):
        body = json.dumps(obj).encode() if not isinstance(obj, bytes) else obj
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        iss = self.server.issuer
        with iss.lock:
            cfg = iss.settings()
            if self.path == PATH_PREFIX + "/.well-known/openid-configuration":
                status = int(cfg.get("discovery_status", 200))
                if status != 200:
                    iss.record("GET %s %d" % (self.path, status))
                    self._send(status, b"<html><body>discovery is switched off on this issuer</body></html>",
                               "text/html")
                    return
                doc = {"issuer": iss.url, "authorization_endpoint": iss.url + "/auth",
                       "jwks_uri": iss.url + "/keys", "response_types_supported": ["code"],
                       "subject_types_supported": ["public"], "id_token_signing_alg_values_supported": ["HS256"]}
                if not cfg.get("no_token_endpoint"):
                    doc["token_endpoint"] = iss.url + "/token"
                iss.record("GET %s 200" % self.path)
                self._send(200, doc)
                return
            iss.record("GET %s 404" % self.path)
            self._send(404, {"error": "not_found"})

    def do_POST(self):
        iss = self.server.issuer
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n).decode()
        form = urllib.parse.parse_qs(raw, keep_blank_values=True)
        with iss.lock:
            cfg = iss.settings()
            if self.path != PATH_PREFIX + "/token":
                iss.record("POST %s 404 -" % self.path)
                self._send(404, {"error": "not_found"})
                return
            # Which way the client authenticated (never the values).
            style, cid, secret = "none", None, None
            auth = self.headers.get("Authorization", "")
            if auth.lower().startswith("basic "):
                style = "basic"
                try:
                    user, _, pw = base64.b64decode(auth[6:].strip()).decode().partition(":")
                    cid, secret = urllib.parse.unquote_plus(user), urllib.parse.unquote_plus(pw)
                except (ValueError, UnicodeDecodeError):
                    pass
            elif "client_id" in form:
                style = "post"
                cid = form["client_id"][0]
                secret = form.get("client_secret", [""])[0]
            keys = ",".join(sorted(form.keys()))
            accepted = cfg.get("client_auth", "any")
            ok_client = (cid == cfg.get("client_id") and secret == cfg.get("client_secret", "")
                         and accepted in ("any", style))
            if not ok_client:
                iss.record("POST %s 401 %s %s" % (self.path, style, keys))
                self._send(401, {"error": "invalid_client", "error_description": "Invalid client credentials."})
                return
            rt = form.get("refresh_token", [""])[0]
            if form.get("grant_type", [""])[0] != "refresh_token" or rt not in iss.refresh_tokens:
                iss.record("POST %s 400 %s %s" % (self.path, style, keys))
                self._send(400, {"error": "invalid_grant", "error_description": "Refresh token is invalid or has already been claimed by another client."})
                return
            answer = {"access_token": secrets.token_urlsafe(24), "token_type": "bearer", "expires_in": 3600}
            if not cfg.get("omit_id_token"):
                answer["id_token"] = mint(os.path.dirname(iss.dir), iss.url, int(cfg.get("id_token_ttl", 3600)))
            if cfg.get("rotate"):
                iss.refresh_tokens.discard(rt)
                new_rt = secrets.token_urlsafe(24)
                iss.refresh_tokens.add(new_rt)
                answer["refresh_token"] = new_rt
            iss.record("POST %s 200 %s %s" % (self.path, style, keys))
            self._send(200, answer)


class Server(TlsServer):
    def __init__(self, addr, issuer, ctx):
        self.issuer = issuer
        super().__init__(addr, Handler, ctx)


CACHED = ["ca.crt", "ca.key", "server.crt", "server.key"]


def start(state_dir, cert_cache=None):
    """Starts the issuer for the API server whose state directory is `state_dir`; returns a token checker."""
    d = os.path.join(state_dir, "oidc")
    os.makedirs(d, exist_ok=True)
    certs_with_cache(d, cert_cache + "-oidc" if cert_cache else None, CACHED, _make_certs)
    _signing_key(state_dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(d, "server.crt"), os.path.join(d, "server.key"))
    srv = Server(("127.0.0.1", 0), None, ctx)
    url = "https://127.0.0.1:%d%s" % (srv.server_address[1], PATH_PREFIX)
    issuer = Issuer(d, url)
    srv.issuer = issuer
    if not os.path.exists(os.path.join(d, "config.json")):
        _write_atomic(os.path.join(d, "config.json"), json.dumps({
            "client_id": "meshgather", "client_secret": secrets.token_urlsafe(12),
            "refresh_tokens": [secrets.token_urlsafe(24)], "client_auth": "any", "rotate": False,
            "id_token_ttl": 3600}, indent=1) + "\n")
    _write_atomic(os.path.join(d, "url"), url + "\n", 0o644)
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    return lambda token: verify(state_dir, url, token)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["mint"])
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--ttl", type=int, default=3600)
    ap.add_argument("--no-exp", action="store_true")
    a = ap.parse_args()
    with open(os.path.join(a.state_dir, "oidc", "url")) as f:
        url = f.read().strip()
    print(mint(a.state_dir, url, a.ttl, not a.no_exp))
    return 0


if __name__ == "__main__":
    sys.exit(main())
