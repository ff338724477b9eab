#!/usr/bin/python3
"""Simulated Kubernetes API server for tests (Python standard library only).

Usage: apiserver.py --state-dir DIR [--mesh small|status|empty|gen|FILE.json] [options]
See README.md beside this file for the state files, mesh format and faults.
"""

import argparse
import base64
import hmac
import json
import os
import re
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mesh as meshmod  # noqa: E402
import oidc as oidcmod  # noqa: E402
from tls_server import CLIENT_EXT, SERVER_EXT, TlsServer, certs_with_cache, make_ca, make_leaf, openssl  # noqa: E402,E501

KUBE_VERSION = {"major": "1", "minor": "31", "gitVersion": "v1.31.2", "gitCommit": "5864a4677267e6adeae276ad85882a8714d69d9d",
                "gitTreeState": "clean", "buildDate": "2026-10-22T20:28:14Z", "goVersion": "go1.22.8",
                "compiler": "gc", "platform": "linux/amd64"}

REASONS = {400: "BadRequest", 401: "Unauthorized", 403: "Forbidden", 404: "NotFound", 405: "MethodNotAllowed",
           406: "NotAcceptable", 409: "Conflict", 410: "Expired", 415: "UnsupportedMediaType", 422: "Invalid",
           429: "TooManyRequests", 500: "InternalError", 503: "ServiceUnavailable", 504: "Timeout"}
PHRASES = {200: "OK", 204: "No Content", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 405: "Method Not Allowed", 406: "Not Acceptable", 409: "Conflict", 410: "Gone",
           415: "Unsupported Media Type", 422: "Unprocessable Entity", 429: "Too Many Requests",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout"}
DEFAULT_MESSAGES = {429: "Too many requests, please try again later.",
                    500: "Internal error occurred: injected fault",
                    503: "the server is currently unable to handle the request",
                    504: "Timeout: request did not complete within the allowed duration"}

FLUSH_AT = 256 * 1024


# ---------------------------------------------------------------------------
# Certificates


def _make_expired(d):
    if os.path.exists(os.path.join(d, "server-expired.crt")):
        return
    work = tempfile.mkdtemp(dir=d, prefix="ca-")
    with open(os.path.join(work, "index.txt"), "w"):
        pass
    with open(os.path.join(work, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(work, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=sim\n[sim]\ndir=%s\ndatabase=$dir/index.txt\nserial=$dir/serial\n"
                "new_certs_dir=$dir\ndefault_md=sha256\npolicy=any\ncopy_extensions=none\n"
                "[any]\ncommonName=supplied\n[ext]\n%s" % (work, SERVER_EXT))
    openssl("ca", "-config", os.path.join(work, "ca.cnf"), "-batch", "-notext", "-cert", "ca.crt", "-keyfile", "ca.key",
             "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-extensions", "ext",
             "-in", "server.csr", "-out", "server-expired.crt", cwd=d)
    for fn in os.listdir(work):
        os.unlink(os.path.join(work, fn))
    os.rmdir(work)


CACHED = [n + ext for n in ("ca", "server", "client", "wrong-ca", "wrong-client")
          for ext in (".crt", ".key")] + ["server.csr"]


def ensure_certs(d, expired, cache=None):
    """Makes the certificates in `d`, copying them from `cache` when it holds a set."""
    certs_with_cache(d, cache, CACHED, lambda d: _make_certs(d, expired))


def _make_certs(d, expired):
    make_ca(d, "ca", "sim-ca")
    make_leaf(d, "server", "ca", "/CN=127.0.0.1", SERVER_EXT, 2)
    make_leaf(d, "client", "ca", "/O=system:masters/CN=sim-user", CLIENT_EXT, 3)
    make_ca(d, "wrong-ca", "wrong-ca")
    make_leaf(d, "wrong-client", "wrong-ca", "/O=system:masters/CN=intruder", CLIENT_EXT, 4)
    if expired:
        _make_expired(d)
    for fn in os.listdir(d):
        if fn.endswith(".key"):
            os.chmod(os.path.join(d, fn), 0o600)


# ---------------------------------------------------------------------------
# Files re-read when they change


class WatchedFile:
    def __init__(self, path, parse):
        self.path = path
        self.parse = parse
        self.key = None
        self.value = parse(None)
        self.lock = threading.Lock()

    def get(self):
        try:
            st = os.stat(self.path)
            key = (st.st_ino, st.st_mtime_ns, st.st_size)
        except OSError:
            key = None
        with self.lock:
            if key != self.key:
                self.key = key
                data = None
                if key is not None:
                    try:
                        with open(self.path, "rb") as f:
                            data = f.read()
                    except OSError:
                        data = None
                try:
                    self.value = self.parse(data)
                except Exception as e:  # a malformed file means "no value"
                    sys.stderr.write("sim: cannot parse %s: %s\n" % (self.path, e))
                    self.value = self.parse(None)
                self.on_change()
            return self.value

    def on_change(self):
        pass


def _secret(data):
    if data is None:
        return None
    s = data.decode("utf-8", "replace").strip()
    return s or None


class Faults(WatchedFile):
    """Rules from faults.json; `times` counters restart whenever the file changes."""

    ACTIONS = ("status", "delay_ms", "cut_after_bytes", "stall_after_bytes", "not_json", "gzip_zeros", "drop", "exit")

    def __init__(self, path):
        self.counts = {}
        super().__init__(path, self._parse)

    @staticmethod
    def _parse(data):
        if not data:
            return []
        rules = json.loads(data)
        if not isinstance(rules, list):
            raise ValueError("faults.json must hold a JSON array")
        for r in rules:
            r["_re"] = re.compile(r.get("path", ""))
        return rules

    def on_change(self):
        self.counts = {}

    def match(self, method, path, query):
        rules = self.get()
        with self.lock:
            for i, r in enumerate(rules):
                if not any(a in r for a in self.ACTIONS):
                    continue
                if r.get("method") and r["method"].upper() != method:
                    continue
                if not r["_re"].search(path):
                    continue
                if r.get("query") and r["query"] not in query:
                    continue
                if "times" in r:
                    used = self.counts.get(i, 0)
                    if used >= int(r["times"]):
                        continue
                    self.counts[i] = used + 1
                return r
        return None

    def stale(self):
        out = set()
        for r in self.get():
            s = r.get("stale")
            if isinstance(s, str):
                out.add(s)
            elif isinstance(s, list):
                out.update(s)
        return out


# ---------------------------------------------------------------------------
# Discovery documents


def gv_text(group, version):
    return version if group == "" else "%s/%s" % (group, version)


def agg_resource(t, v):
    e = {"resource": t.resource, "responseKind": {"group": t.group, "version": v, "kind": t.kind},
         "scope": "Namespaced" if t.namespaced else "Cluster", "singularResource": t.singular, "verbs": t.verbs}
    if t.short:
        e["shortNames"] = t.short
    if t.categories:
        e["categories"] = t.categories
    if t.subresources:
        e["subresources"] = [{"subresource": n, "responseKind": {"group": t.group if g is None else g,
                                                                  "version": v if vv is None else vv, "kind": k},
                              "verbs": verbs} for n, k, verbs, g, vv in t.subresources]
    return e


def legacy_resources(mesh, group, version):
    out = []
    for t in sorted(mesh.types_in(group, version), key=lambda t: t.resource):
        e = {"name": t.resource, "singularName": t.singular, "namespaced": t.namespaced, "kind": t.kind,
             "verbs": t.verbs}
        if t.short:
            e["shortNames"] = t.short
        if t.categories:
            e["categories"] = t.categories
        e["storageVersionHash"] = meshmod.uid(group, t.resource)[:11].replace("-", "x")
        out.append(e)
        for n, k, verbs, g, vv in t.subresources:
            s = {"name": "%s/%s" % (t.resource, n), "singularName": "", "namespaced": t.namespaced, "kind": k,
                 "verbs": verbs}
            if g is not None:
                s["group"] = g
                s["version"] = vv
            out.append(s)
    return {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": gv_text(group, version), "resources": out}


def agg_group(mesh, group, stale):
    versions = []
    for v in mesh.groups[group]:
        ts = mesh.types_in(group, v)
        if not ts:
            continue
        versions.append({"version": v, "resources": [agg_resource(t, v) for t in sorted(ts, key=lambda t: t.resource)],
                         "freshness": "Stale" if gv_text(group, v) in stale else "Current"})
    return {"metadata": {"name": group, "creationTimestamp": None}, "versions": versions}


def api_group(mesh, group):
    vs = [v for v in mesh.groups[group] if mesh.types_in(group, v)]
    return {"name": group, "versions": [{"groupVersion": gv_text(group, v), "version": v} for v in vs],
            "preferredVersion": {"groupVersion": gv_text(group, vs[0]), "version": vs[0]}}


def media_params(accept):
    """Parses an Accept header into [(type, {param: value})] in order."""
    out = []
    for part in (accept or "").split(","):
        bits = [b.strip() for b in part.split(";")]
        if not bits[0]:
            continue
        params = {}
        for b in bits[1:]:
            if "=" in b:
                k, v = b.split("=", 1)
                params[k.strip()] = v.strip()
        out.append((bits[0].lower(), params))
    return out


def negotiate(accept, g, as_, versions):
    """The first acceptable version of a `g`/`as` media type, or None when plain JSON comes first."""
    for mt, p in media_params(accept):
        if p.get("g") == g and p.get("as") == as_ and p.get("v") in versions and mt in ("application/json", "*/*"):
            return p["v"]
        if mt in ("application/json", "*/*", "application/*") and "g" not in p and "as" not in p:
            return None
    return None


def age_text(created):
    try:
        t = time.mktime(time.strptime(created, "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
    except (TypeError, ValueError):
        return "<unknown>"
    s = max(0, int(time.time() - t))
    if s < 120:
        return "%ds" % s
    if s < 7200:
        return "%dm" % (s // 60)
    if s < 172800:
        return "%dh" % (s // 3600)
    return "%dd" % (s // 86400)


# ---------------------------------------------------------------------------
# HTTP


class Cut(Exception):
    """The connection was closed on purpose in the middle of a body."""


def status_obj(code, message, reason=None, details=None):
    o = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure", "message": message}
    r = reason if reason is not None else REASONS.get(code)
    if r:
        o["reason"] = r
    if details is not None:
        o["details"] = details
    o["code"] = code
    return o


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sim-apiserver"
    timeout = 600

    def log_message(self, fmt, *args):
        pass

    # -- plumbing -----------------------------------------------------------

    def setup(self):
        super().setup()
        self.state = self.server.state

    def do_GET(self):
        self.handle_request("GET")

    def _other(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        self.handle_request(self.command)

    do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = _other

    def _reqlog(self, status):
        self.state.log_request("%s %s %s %s" % (self.command, self.path, status, self.authkind))

    def _begin(self, code, ctype, length=None, headers=None):
        """Starts a response; the head is sent together with the first body bytes."""
        self._reqlog(code)
        self._started = True
        head = ["HTTP/1.1 %d %s\r\n" % (code, PHRASES.get(code, "Status")),
                "Audit-Id: %s\r\n" % meshmod.uid(str(time.time()), self.path),
                "Cache-Control: no-cache, private\r\n",
                "Date: %s\r\n" % self.date_time_string()]
        if ctype:
            head.append("Content-Type: %s\r\n" % ctype)
        if code != 204:
            head.append("Content-Length: %d\r\n" % length if length is not None else "Transfer-Encoding: chunked\r\n")
        for k, v in (headers or {}).items():
            head.append("%s: %s\r\n" % (k, v))
        if self.close_connection:
            head.append("Connection: close\r\n")
        head.append("\r\n")
        self._pending = "".join(head).encode("latin-1")
        self._chunked = length is None and code != 204
        self._sent = 0
        if code == 204 or length == 0:
            self._flush_head()

    def _flush_head(self):
        if self._pending:
            self.wfile.write(self._pending)
            self._pending = b""

    def _write(self, data):
        if not data:
            return
        stall = self._stall
        if stall is not None and self._sent + len(data) >= stall:
            self._raw(data[: max(0, stall - self._sent)])
            self._flush_head()
            self.wfile.flush()
            # Nothing more, ever: the answer hangs until the client leaves.
            while True:
                time.sleep(3600)
        cut = self._cut
        if cut is not None and self._sent + len(data) >= cut:
            data = data[: max(0, cut - self._sent)]
            self._raw(data)
            self._flush_head()
            raise Cut()
        self._raw(data)

    def _raw(self, data):
        self._sent += len(data)
        if self._chunked:
            data = b"%x\r\n" % len(data) + data + b"\r\n" if data else b""
        if self._pending:
            data = self._pending + data
            self._pending = b""
        if data:
            self.wfile.write(data)

    def _end(self):
        if self._chunked:
            self.wfile.write(self._pending + b"0\r\n\r\n")
            self._pending = b""
        else:
            self._flush_head()

    def accepts_gzip(self):
        """Whether the request's Accept-Encoding names gzip as a plain token (as a real server checks)."""
        return any(t.strip() == "gzip" for t in self.headers.get("Accept-Encoding", "").split(","))

    def compress_over(self, size):
        """Whether an answer whose first write is `size` bytes goes out gzip-compressed."""
        limit = self.state.gzip_threshold
        return limit is not None and size > limit and self.accepts_gzip()

    def send_bytes(self, code, body, ctype="application/json", headers=None):
        if body and self.compress_over(len(body)):
            comp = zlib.compressobj(1, zlib.DEFLATED, 31)
            raw = len(body)
            body = comp.compress(body) + comp.flush()
            self.state.log_gzip(self.path, raw, len(body))
            headers = dict(headers or {}, **{"Content-Encoding": "gzip", "Vary": "Accept-Encoding"})
        self._begin(code, ctype, len(body), headers)
        self._write(body)
        self._end()

    def send_json(self, code, obj, ctype="application/json", headers=None):
        self.send_bytes(code, json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode(), ctype, headers)

    def send_status(self, code, message, reason=None, details=None, headers=None):
        self.send_json(code, status_obj(code, message, reason, details), headers=headers)

    def not_found(self):
        self.send_status(404, "the server could not find the requested resource", details={})

    def _hard_close(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- request handling ----------------------------------------------------

    def authenticate(self):
        st = self.state
        try:
            cert = self.connection.getpeercert()
        except (ValueError, AttributeError):
            cert = None
        if cert:
            return "cert"
        auth = self.headers.get("Authorization", "")
        if auth[:7].lower() == "bearer ":
            tok = st.token.get()
            if tok and hmac.compare_digest(auth[7:].strip().encode(), tok.encode()):
                return "token"
            if st.oidc is not None and st.oidc(auth[7:].strip()):
                return "oidc"
        elif auth[:6].lower() == "basic ":
            basic = st.basic.get()
            try:
                given = base64.b64decode(auth[6:].strip()).decode()
            except (ValueError, UnicodeDecodeError):
                given = None
            if basic and given is not None and hmac.compare_digest(given.encode(), basic.encode()):
                return "basic"
        return None

    def handle_request(self, method):
        self.authkind = "none"
        self._started = False
        self._cut = None
        self._stall = None
        self._pending = b""
        self._chunked = False
        self._sent = 0
        split = urllib.parse.urlsplit(self.path)
        path, query = split.path, split.query
        try:
            kind = self.authenticate()
            if kind is None:
                self.send_status(401, "Unauthorized")
                return
            self.authkind = kind
            rule = self.state.faults.match(method, path, query)
            if rule is not None:
                if rule.get("delay_ms"):
                    time.sleep(float(rule["delay_ms"]) / 1000.0)
                if rule.get("drop"):
                    self._reqlog("drop")
                    self._hard_close()
                    return
                if rule.get("exit"):
                    # As a crash would: every open connection is cut, new
                    # ones are refused.
                    self._reqlog("exit")
                    os._exit(3)
                if rule.get("cut_after_bytes") is not None:
                    self._cut = int(rule["cut_after_bytes"])
                if rule.get("stall_after_bytes") is not None:
                    self._stall = int(rule["stall_after_bytes"])
                if "status" in rule:
                    self.send_fault(rule)
                    return
                if rule.get("gzip_zeros"):
                    self.send_gzip_zeros(int(rule["gzip_zeros"]))
                    return
                if rule.get("not_json"):
                    body = rule.get("body", "<html><body>this is not JSON</body></html>").encode()
                    self.send_bytes(200, body, rule.get("content_type", "application/json"))
                    return
            if method != "GET":
                self.send_status(405, "the server does not allow this method on the requested resource")
                return
            self.route(path, urllib.parse.parse_qs(query, keep_blank_values=True))
        except Cut:
            self._hard_close()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True
        except Exception as e:  # a bug of the simulator: say so rather than hang up
            traceback.print_exc()
            if not self._started:
                self.send_status(500, "Internal error occurred: simulator failure: %s" % e)
            else:
                self._hard_close()

    _zeros = {}

    def send_gzip_zeros(self, n):
        """Answers 200 with N NUL bytes gzip-compressed at level 9 (about N/1000 on the wire)."""
        body = Handler._zeros.get(n)
        if body is None:
            comp = zlib.compressobj(9, zlib.DEFLATED, 31)
            block = bytes(1 << 20)
            parts = [comp.compress(block) for _ in range(n >> 20)]
            parts.append(comp.compress(bytes(n & ((1 << 20) - 1))))
            parts.append(comp.flush())
            body = Handler._zeros[n] = b"".join(parts)
        self._begin(200, "application/json", len(body), {"Content-Encoding": "gzip"})
        self._write(body)
        self._end()

    def send_fault(self, rule):
        code = int(rule["status"])
        headers = dict(rule.get("headers") or {})
        if rule.get("retry_after") is not None:
            headers["Retry-After"] = str(rule["retry_after"])
        if "body" in rule:
            body = rule["body"]
            body = body.encode() if isinstance(body, str) else json.dumps(body).encode()
            ctype = rule.get("content_type", "application/json")
        else:
            msg = rule.get("message", DEFAULT_MESSAGES.get(code, "injected fault"))
            details = {"retryAfterSeconds": int(rule["retry_after"])} if rule.get("retry_after") is not None else None
            body = json.dumps(status_obj(code, msg, rule.get("reason"), details), separators=(",", ":")).encode()
            ctype = rule.get("content_type", "application/json")
        if code == 204:
            body = b""
        self.send_bytes(code, body, ctype, headers)

    def route(self, path, q):
        st = self.state
        mesh = st.mesh
        parts = [urllib.parse.unquote(p) for p in path.strip("/").split("/")] if path.strip("/") else []
        accept = self.headers.get("Accept", "")
        if path in ("/healthz", "/livez", "/readyz"):
            self.send_bytes(200, b"ok", "text/plain; charset=utf-8")
            return
        if path == "/version":
            self.send_json(200, KUBE_VERSION)
            return
        if not parts or parts[0] not in ("api", "apis"):
            self.not_found()
            return
        if parts[0] == "api":
            if len(parts) == 1:
                return self.discovery_root(True, accept)
            if parts[1] != "v1":
                return self.not_found()
            group, version, rest = "", "v1", parts[2:]
        else:
            if len(parts) == 1:
                return self.discovery_root(False, accept)
            group = parts[1]
            if group not in mesh.groups or group == "":
                return self.not_found()
            if len(parts) == 2:
                return self.send_json(200, dict({"kind": "APIGroup", "apiVersion": "v1"}, **meshmod_group(mesh, group)))
            version, rest = parts[2], parts[3:]
            if version not in mesh.groups[group] or not mesh.types_in(group, version):
                return self.not_found()
        if not rest:
            return self.send_json(200, legacy_resources(mesh, group, version))
        ns = None
        if rest[0] == "namespaces" and len(rest) >= 3:
            ns, rest = rest[1], rest[2:]
        t = mesh.type(group, rest[0])
        if t is None or version not in t.versions or (ns is not None and not t.namespaced):
            return self.not_found()
        if len(rest) == 1:
            return self.serve_list(t, version, ns if t.namespaced else None, accept)
        name = rest[1]
        if len(rest) == 2:
            return self.serve_get(t, version, ns, name)
        if len(rest) == 3 and group == "" and t.resource == "pods" and rest[2] == "log" and ns is not None:
            return self.serve_log(ns, name, q)
        return self.not_found()

    def discovery_root(self, core, accept):
        mesh = self.state.mesh
        agg = negotiate(accept, "apidiscovery.k8s.io", "APIGroupDiscoveryList", ("v2", "v2beta1")) \
            if mesh.aggregated and not self.state.no_aggregated else None
        if agg:
            stale = self.state.faults.stale()
            groups = [""] if core else [g for g in mesh.groups if g != ""]
            doc = {"kind": "APIGroupDiscoveryList", "apiVersion": "apidiscovery.k8s.io/" + agg, "metadata": {},
                   "items": [agg_group(mesh, g, stale) for g in groups]}
            return self.send_json(200, doc, "application/json;g=apidiscovery.k8s.io;v=%s;as=APIGroupDiscoveryList" % agg)
        if core:
            return self.send_json(200, {"kind": "APIVersions", "versions": ["v1"], "serverAddressByClientCIDRs": [
                {"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1:%d" % self.server.server_address[1]}]})
        return self.send_json(200, {"kind": "APIGroupList", "apiVersion": "v1",
                                    "groups": [api_group(mesh, g) for g in mesh.groups if g != ""]})

    def serve_get(self, t, version, ns, name):
        obj = t.store.get(ns if t.namespaced else None, name)
        if obj is None:
            what = t.resource if t.group == "" else "%s.%s" % (t.resource, t.group)
            return self.send_status(404, '%s "%s" not found' % (what, name),
                                    details={"name": name, "group": t.group, "kind": t.resource})
        out = {"kind": t.kind, "apiVersion": gv_text(t.group, version)}
        out.update(obj)
        if not t.builtin:
            # Custom resources are maps on a real server: keys come out sorted.
            out["apiVersion"] = gv_text(t.group, version)
            return self.send_bytes(200, json.dumps(out, separators=(",", ":"), ensure_ascii=False,
                                                   sort_keys=True).encode())
        self.send_json(200, out)

    def serve_list(self, t, version, ns, accept):
        raw = self.state.mesh.raw_lists
        if raw:
            key = "/".join([t.group or "core", version] + (["namespaces", ns] if ns else []) + [t.resource])
            if key in raw:
                with open(raw[key], "rb") as f:
                    return self.send_bytes(200, f.read())
        gv = gv_text(t.group, version)
        rv = self.state.resource_version()
        table = negotiate(accept, "meta.k8s.io", "Table", ("v1", "v1beta1"))
        if table:
            return self.send_json(200, self.table(t, t.store.iter(ns), rv, table),
                                  "application/json;as=Table;v=%s;g=meta.k8s.io" % table)
        if t.builtin:
            # Typed lists: kind, apiVersion, metadata, items.
            head = ('{"kind":%s,"apiVersion":%s,"metadata":{"resourceVersion":"%s"},"items":['
                    % (json.dumps(t.list_kind), json.dumps(gv), rv)).encode()
            tail = b"]}"
        else:
            # Custom resources are unstructured maps, written with sorted keys.
            head = ('{"apiVersion":%s,"items":[' % json.dumps(gv)).encode()
            tail = ('],"kind":%s,"metadata":{"continue":"","resourceVersion":"%s"}}'
                    % (json.dumps(t.list_kind), rv)).encode()
        buf = [head]
        size = len(head)
        raw = wire = 0
        started = False
        comp = None
        first = True
        dumps = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False, sort_keys=not t.builtin).encode
        for obj in t.store.iter(ns):
            if not t.builtin and isinstance(obj, dict) and obj.get("apiVersion") != gv:
                obj = dict(obj)
                obj["apiVersion"] = gv
            item = dumps(obj).encode()
            if not first:
                buf.append(b",")
            first = False
            buf.append(item)
            size += len(item) + 1
            if size >= FLUSH_AT:
                if not started:
                    # Like a real server: a large first write is gzip-compressed
                    # for clients that accept it.
                    if self.compress_over(size):
                        comp = zlib.compressobj(1, zlib.DEFLATED, 31)
                    self._begin(200, "application/json",
                                headers={"Content-Encoding": "gzip", "Vary": "Accept-Encoding"} if comp else None)
                    started = True
                data = b"".join(buf)
                raw += len(data)
                data = comp.compress(data) if comp else data
                wire += len(data)
                self._write(data)
                buf = []
                size = 0
        buf.append(tail)
        body = b"".join(buf)
        if not started:
            return self.send_bytes(200, body)
        if comp:
            data = comp.compress(body) + comp.flush()
            self.state.log_gzip(self.path, raw + len(body), wire + len(data))
            self._write(data)
        else:
            self._write(body)
        self._end()

    def table(self, t, objs, rv, version):
        if t.resource == "pods":
            cols = [("Name", "string", "name", 0), ("Ready", "string", "", 0), ("Status", "string", "", 0),
                    ("Restarts", "string", "", 0), ("Age", "string", "", 0), ("IP", "string", "", 1),
                    ("Node", "string", "", 1), ("Nominated Node", "string", "", 1), ("Readiness Gates", "string", "", 1)]
        elif t.resource == "namespaces":
            cols = [("Name", "string", "name", 0), ("Status", "string", "", 0), ("Age", "string", "", 0)]
        else:
            cols = [("Name", "string", "name", 0), ("Age", "date", "", 0)]
        rows = []
        for o in objs:
            md = o.get("metadata") or {} if isinstance(o, dict) else {}
            name = md.get("name", "")
            age = age_text(md.get("creationTimestamp"))
            if t.resource == "pods":
                sts = (o.get("status") or {}).get("containerStatuses") or []
                ncont = len((o.get("spec") or {}).get("containers") or [])
                ready = sum(1 for s in sts if s.get("ready"))
                restarts = sum(int(s.get("restartCount", 0)) for s in sts)
                status = o.get("status") or {}
                cells = [name, "%d/%d" % (ready, ncont), status.get("phase", "Unknown"), restarts, age,
                         status.get("podIP", "<none>"), (o.get("spec") or {}).get("nodeName", "<none>"), "<none>", "<none>"]
            elif t.resource == "namespaces":
                cells = [name, (o.get("status") or {}).get("phase", "Active"), age]
            else:
                cells = [name, age]
            rows.append({"cells": cells, "object": {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/" + version,
                                                    "metadata": md}})
        return {"kind": "Table", "apiVersion": "meta.k8s.io/" + version, "metadata": {"resourceVersion": rv},
                "columnDefinitions": [{"name": n, "type": ty, "format": f, "description": n, "priority": p}
                                      for n, ty, f, p in cols],
                "rows": rows}

    def serve_log(self, ns, name, q):
        mesh = self.state.mesh
        pod = mesh.type("", "pods").store.get(ns, name)
        if pod is None:
            return self.send_status(404, 'pods "%s" not found' % name, details={"name": name, "kind": "pods"})
        spec = pod.get("spec") if isinstance(pod.get("spec"), dict) else {}

        def names(key):
            v = spec.get(key)
            return [c.get("name") for c in v if isinstance(c, dict)] if isinstance(v, list) else []
        containers = names("containers")
        container = (q.get("container") or [""])[0]
        if container == "":
            if len(containers) == 1:
                container = containers[0]
            else:
                return self.send_status(400, "a container name must be specified for pod %s, choose one of: [%s]"
                                        % (name, " ".join(str(c) for c in containers)))
        elif container not in containers + names("initContainers") + names("ephemeralContainers"):
            return self.send_status(400, "container %s is not valid for pod %s" % (container, name))
        spec = mesh.log_spec(ns, name, container)
        if isinstance(spec, tuple) and spec[0] == "error":
            return self.send_status(spec[1], spec[3], spec[2])
        if isinstance(spec, tuple) and spec[0] == "status":
            self._begin(spec[1], None, 0)
            return
        limit = None
        if q.get("limitBytes"):
            try:
                limit = int(q["limitBytes"][0])
            except ValueError:
                return self.send_status(400, "invalid limitBytes")
        _, blocks = meshmod.log_blocks(spec, limit)
        self._begin(200, "text/plain")
        pending = []
        size = 0
        for b in blocks:
            pending.append(b)
            size += len(b)
            if size >= FLUSH_AT:
                self._write(b"".join(pending) if len(pending) > 1 else pending[0])
                pending = []
                size = 0
        if pending:
            self._write(b"".join(pending))
        self._end()


def meshmod_group(mesh, group):
    return api_group(mesh, group)


class State:
    def __init__(self, d, mesh, no_aggregated, gzip_threshold):
        self.gzip_threshold = gzip_threshold
        self.oidc = None  # id-token checker of the OIDC issuer (--oidc)
        self.dir = d
        self.mesh = mesh
        self.no_aggregated = no_aggregated
        self.token = WatchedFile(os.path.join(d, "token"), _secret)
        self.basic = WatchedFile(os.path.join(d, "basic"), _secret)
        self.faults = Faults(os.path.join(d, "faults.json"))
        self._log = open(os.path.join(d, "requests.log"), "a", buffering=1)
        self._timed = open(os.path.join(d, "requests-timed.log"), "a", buffering=1)
        self._gzip = open(os.path.join(d, "gzip.log"), "a", buffering=1)
        self._log_lock = threading.Lock()
        # Nothing is ever written, so the store's version never moves.
        self._rv = "500001"

    def log_request(self, line):
        with self._log_lock:
            self._log.write(line + "\n")
            self._timed.write("%.6f %s\n" % (time.time(), line))

    def log_gzip(self, path, raw, wire):
        with self._log_lock:
            self._gzip.write("%s %d %d\n" % (path, raw, wire))

    def resource_version(self):
        return self._rv


class Server(TlsServer):
    request_queue_size = 256

    def __init__(self, addr, state, ctx):
        self.state = state
        super().__init__(addr, Handler, ctx)


# ---------------------------------------------------------------------------
# Start-up


def write_atomic(path, text, mode=0o644):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def kubeconfig(url, ca, user):
    lines = ["apiVersion: v1", "kind: Config", "clusters:", "- name: sim", "  cluster:",
             "    server: %s" % url, "    certificate-authority: %s" % ca, "contexts:", "- name: sim",
             "  context:", "    cluster: sim", "    user: sim-user", "current-context: sim", "users:",
             "- name: sim-user", "  user:"]
    lines += ["    %s: %s" % kv for kv in user]
    return "\n".join(lines) + "\n"


def print_log(mesh, key, limit=None):
    ns, pod, container = key.split("/", 2)
    spec = mesh.log_spec(ns, pod, container)
    if isinstance(spec, tuple) and spec[0] in ("error", "status"):
        sys.stderr.write("log %s is not a text log: %r\n" % (key, spec))
        return 1
    _, blocks = meshmod.log_blocks(spec, limit)
    out = sys.stdout.buffer
    for b in blocks:
        out.write(b)
    out.flush()
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--state-dir", help="directory for certificates, kubeconfigs, faults and the request log")
    ap.add_argument("--mesh", default="small", help="small (default), status, empty, gen or a FILE.json")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert-cache", help="directory to reuse certificates from (filled on first use)")
    ap.add_argument("--expired-cert", action="store_true", help="serve an expired server certificate")
    ap.add_argument("--no-aggregated-discovery", action="store_true")
    ap.add_argument("--no-gzip", action="store_true", help="never compress answers")
    ap.add_argument("--gzip-threshold", type=int, metavar="BYTES",
                    help="compress answers larger than this (default: the mesh's gzipThreshold, 131072)")
    ap.add_argument("--oidc", action="store_true", help="also run an OIDC issuer whose id-tokens are accepted")
    ap.add_argument("--exit-with-parent", action="store_true", help="stop when the parent process goes away")
    ap.add_argument("--print-log", metavar="NS/POD/CONTAINER", help="print a container log of the mesh and exit")
    ap.add_argument("--pods", type=int)
    ap.add_argument("--containers", type=int)
    ap.add_argument("--log-bytes", type=int)
    ap.add_argument("--mesh-objects", type=int)
    ap.add_argument("--object-namespaces", type=int)
    ap.add_argument("--object-bytes", type=int)
    ap.add_argument("--mesh-namespace", default=None)
    a = ap.parse_args()

    gen = {}
    for opt, key in [("pods", "pods"), ("containers", "containers"), ("log_bytes", "log_bytes"),
                     ("mesh_objects", "mesh_objects"), ("object_namespaces", "object_namespaces"),
                     ("object_bytes", "object_bytes"), ("mesh_namespace", "mesh_ns")]:
        v = getattr(a, opt)
        if v is not None:
            gen[key] = v
    if a.mesh == "gen" and not gen:
        gen = {"pods": 10}
    mesh = meshmod.build(a.mesh, gen or None)

    if a.print_log:
        return print_log(mesh, a.print_log)
    if not a.state_dir:
        ap.error("--state-dir is required")

    d = os.path.abspath(a.state_dir)
    os.makedirs(d, exist_ok=True)
    ensure_certs(d, a.expired_cert, a.cert_cache)
    tok_path = os.path.join(d, "token")
    if not os.path.exists(tok_path):
        write_atomic(tok_path, base64.urlsafe_b64encode(os.urandom(24)).decode().rstrip("=") + "\n", 0o600)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(d, "server-expired.crt" if a.expired_cert else "server.crt"),
                        os.path.join(d, "server.key"))
    ctx.load_verify_locations(os.path.join(d, "ca.crt"))
    ctx.verify_mode = ssl.CERT_OPTIONAL
    ctx.set_alpn_protocols(["http/1.1"])

    threshold = mesh.gzip_threshold if a.gzip_threshold is None else a.gzip_threshold
    state = State(d, mesh, a.no_aggregated_discovery, None if a.no_gzip else threshold)
    if a.oidc:
        state.oidc = oidcmod.start(d, a.cert_cache)
    srv = Server(("127.0.0.1", a.port), state, ctx)
    port = srv.server_address[1]
    url = "https://127.0.0.1:%d" % port
    ca = os.path.join(d, "ca.crt")
    token = state.token.get()
    write_atomic(os.path.join(d, "kubeconfig"), kubeconfig(url, ca, [("token", token)]), 0o600)
    write_atomic(os.path.join(d, "kubeconfig-cert"), kubeconfig(url, ca, [
        ("client-certificate", os.path.join(d, "client.crt")), ("client-key", os.path.join(d, "client.key"))]), 0o600)
    write_atomic(os.path.join(d, "url"), url + "\n")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    th = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    th.start()
    write_atomic(os.path.join(d, "ready"), "%s %d\n" % (url, os.getpid()))
    parent = os.getppid()
    while not stop.wait(0.5):
        if a.exit_with_parent and os.getppid() != parent:
            break
    srv.shutdown()
    srv.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
