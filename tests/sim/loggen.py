"""Deterministic, realistic-looking container logs of any size.

A log is made of blocks of LINES_PER_BLOCK lines.  The lines of one block are
built once per log from a seed (a template split at two slots); every block
then only fills the two slots: the minute of its time stamps and the block
number that prefixes the line numbers.  Filling is one bytes.join, so
gigabytes stream at memory speed without ever holding more than one block.
"""

import time
import zlib

LINES_PER_BLOCK = 1000
BASE_EPOCH = 1797292800  # 2026-12-15T00:00:00Z

STYLES = ("envoy", "istiod", "ztunnel", "app")

_SLOT_TS = b"\x01"
_SLOT_BLK = b"\x02"


class _Rand:
    """Tiny LCG: stable across Python versions, unlike random.Random."""

    def __init__(self, seed):
        self.x = seed & 0xFFFFFFFFFFFFFFFF

    def next(self, n):
        self.x = (self.x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        return (self.x >> 33) % n

    def pick(self, seq):
        return seq[self.next(len(seq))]


_SERVICES = [
    ("productpage", "bookinfo", 9080), ("reviews", "bookinfo", 9080),
    ("ratings", "bookinfo", 9080), ("details", "bookinfo", 9080),
    ("frontend", "prod", 8080), ("checkout", "prod", 8080),
    ("istiod", "istio-system", 15012),
]
_PATHS = ["/productpage", "/reviews/0", "/ratings/0", "/details/0", "/api/v1/cart",
          "/api/v1/items", "/healthz/ready", "/static/bootstrap.min.css", "/login",
          "/api/v1/checkout"]
_AGENTS = ["curl/8.5.0", "Go-http-client/1.1", "python-requests/2.31.0",
           "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36", "Envoy/HC"]
_CODES = [200, 200, 200, 200, 200, 200, 201, 204, 301, 404, 503]


def _ip(r):
    return "10.244.%d.%d" % (r.next(4), 2 + r.next(250))


def _uuid(r):
    return "%08x-%04x-4%03x-a%03x-%06x%06x" % (r.next(1 << 31) * 2 + r.next(2), r.next(65536), r.next(4096),
                                               r.next(4096), r.next(1 << 24), r.next(1 << 24))


def _ms(r, j):
    return (j * 60) % 1000 + r.next(60) if (j * 60) % 1000 < 940 else (j * 60) % 1000


def _us(r, j):
    return ((j * 60) % 1000) * 1000 + r.next(60000)


def _envoy_line(r, ts, j):
    svc, ns, port = r.pick(_SERVICES)
    if r.next(20) == 0:
        return "%s.%06dZ\tinfo\txdsproxy\tconnected to delta upstream XDS server: istiod.istio-system.svc:15012\tid=%d line=%s%03d\n" % (
            ts, _us(r, j), 1 + r.next(40), _SLOT_BLK.decode(), j)
    code = r.pick(_CODES)
    flags = "-" if code < 500 else "UF,URX"
    dur = 1 + r.next(120)
    return ('[%s.%03dZ] "%s %s HTTP/1.1" %d %s via_upstream - "-" %d %d %d %d "-" "%s" "%s" '
            '"%s.%s.svc.cluster.local:%d" "%s:%d" outbound|%d||%s.%s.svc.cluster.local %s:%d %s:%d %s:%d - default line=%s%03d\n') % (
        ts, _ms(r, j), r.pick(["GET", "GET", "GET", "POST"]), r.pick(_PATHS), code, flags,
        r.next(900), 100 + r.next(9000), dur, max(0, dur - 1), r.pick(_AGENTS), _uuid(r),
        svc, ns, port, _ip(r), port, port, svc, ns, _ip(r), 30000 + r.next(30000),
        "10.96.%d.%d" % (r.next(250), r.next(250)), port, _ip(r), 30000 + r.next(30000),
        _SLOT_BLK.decode(), j)


_ISTIOD_MSGS = [
    "ads\tADS: \"%(ip)s:%(port)d\" %(pod)s-%(n)d resources:%(k)d size:%(kb)d.%(d)dkB cached:0/%(k)d",
    "ads\tPush debounce stable[%(n)d] %(k)d for config ServiceEntry/%(ns)s/%(svc)s.%(ns)s.svc.cluster.local: 100.%(d)dms since last change, 1%(d)d0.4ms since last push, full=true",
    "ads\tPush Status: {\n    \"pilot_xds_push_time\": %(k)d\n}",
    "ads\tXDS: Pushing Services:%(k)d ConnectedEndpoints:%(n)d Version:2026-12-15T05:%(d)d0:11Z/%(n)d",
    "model\tFull push, new service %(ns)s/%(svc)s.%(ns)s.svc.cluster.local",
    "delta\tEDS: PUSH request for node:%(pod)s.%(ns)s resources:%(k)d removed:0 size:%(kb)dkB empty:0 cached:%(k)d/%(k)d filtered:0",
    "cache\tcomponent=ca\tverify cert: ok for spiffe://cluster.local/ns/%(ns)s/sa/%(svc)s",
    "validationController\tNot ready to switch validation to fail-closed: dummy invalid config not rejected",
]

_ZTUNNEL_MSGS = [
    "access\tconnection complete\tsrc.addr=%(ip)s:%(port)d src.workload=\"%(svc)s-v1-7d9f8b6c5-%(n)d\" src.namespace=\"%(ns)s\" "
    "src.identity=\"spiffe://cluster.local/ns/%(ns)s/sa/%(svc)s\" dst.addr=%(ip2)s:15008 dst.hbone_addr=%(ip2)s:9080 "
    "dst.service=\"%(svc)s.%(ns)s.svc.cluster.local\" direction=\"outbound\" bytes_sent=%(k)d bytes_recv=%(kb)d duration=\"%(d)dms\"",
    "xds::client\treceived response\ttype_url=\"type.googleapis.com/istio.workload.Address\" size=%(k)d removes=0",
    "proxy::inbound\tlistener established\taddress=[::]:15008 component=\"inbound\" transparent=true",
    "hyper_util\tpooling idle connection for (\"http\", %(ip2)s:15008)",
    "dns\tresolved\thost=\"%(svc)s.%(ns)s.svc.cluster.local\" answers=1 duration=\"%(d)dus\"",
]

_APP_MSGS = [
    "INFO  [http-nio-9080-exec-%(n)d] c.e.bookinfo.ReviewsResource - GET /reviews/%(k)d completed in %(d)d ms",
    "INFO  [http-nio-9080-exec-%(n)d] c.e.bookinfo.RatingsClient - fetched ratings for product %(k)d from %(svc)s.%(ns)s:9080",
    "WARN  [scheduler-%(n)d] c.e.cache.CacheRefresher - cache refresh took %(kb)d ms (threshold 500 ms)",
    "DEBUG [main] o.a.c.c.StandardService - Starting service [Tomcat] pool=%(n)d",
    "ERROR [http-nio-9080-exec-%(n)d] c.e.bookinfo.DetailsClient - upstream %(svc)s returned 503 after %(d)d ms; retrying",
]


def _msg_line(r, ts, j, msgs, prec):
    svc, ns, port = r.pick(_SERVICES)
    fields = {"ip": _ip(r), "ip2": _ip(r), "port": 30000 + r.next(30000), "pod": svc + "-v1-7d9f8b6c5",
              "n": r.next(64), "k": 1 + r.next(900), "kb": 1 + r.next(90), "d": r.next(10),
              "ns": ns, "svc": svc}
    text = r.pick(msgs) % fields
    level = "info"
    if prec == 6 and r.next(25) == 0:
        level = "warn"
    if prec == 3:  # app style: its own level is inside the text
        return "%s.%03dZ %s (line %s%03d)\n" % (ts, _ms(r, j), text, _SLOT_BLK.decode(), j)
    return "%s.%06dZ\t%s\t%s\tline=%s%03d\n" % (ts, _us(r, j), level, text, _SLOT_BLK.decode(), j)


def style_for(container):
    """The log style a container of that name plausibly writes."""
    if container in ("discovery", "istiod"):
        return "istiod"
    if container == "ztunnel":
        return "ztunnel"
    if container in ("istio-proxy", "envoy") or container.startswith("istio-"):
        return "envoy"
    return "app"


class LogTemplate:
    """Lines of one block for a (style, seed), built lazily up to `lines`."""

    def __init__(self, style, seed, max_bytes):
        self.seed = zlib.crc32(seed.encode()) if isinstance(seed, str) else seed
        r = _Rand(self.seed)
        self.base = BASE_EPOCH - 86400 + (self.seed % 600) * 60
        pieces = []
        size = 0
        ts_slot = _SLOT_TS.decode()
        for j in range(LINES_PER_BLOCK):
            # Seconds within the block's minute grow with the line number.
            ts = "%s:%02d" % (ts_slot, j * 60 // LINES_PER_BLOCK)
            if style == "envoy":
                line = _envoy_line(r, ts, j)
            elif style == "istiod":
                line = _msg_line(r, ts, j, _ISTIOD_MSGS, 6)
            elif style == "ztunnel":
                line = _msg_line(r, ts, j, _ZTUNNEL_MSGS, 6)
            else:
                line = _msg_line(r, ts, j, _APP_MSGS, 3)
            b = line.encode()
            pieces.append(b)
            size += len(b) + 16
            if size >= max_bytes:
                break
        data = b"".join(pieces)
        # Split into fixed parts around strictly alternating TS/BLK slots.
        parts = []
        for seg in data.split(_SLOT_TS):
            parts.extend(seg.split(_SLOT_BLK))
        # parts: p0 TS p1 BLK p2 TS p3 BLK ... -> list with slots in between.
        self.parts = parts
        self.nslots = len(parts) - 1
        joined = [None] * (2 * len(parts) - 1)
        joined[0::2] = parts
        self._joined = joined

    def block(self, i):
        t = time.gmtime(self.base + i * 60)
        ts = b"%04d-%02d-%02dT%02d:%02d" % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min)
        blk = b"%07d" % i
        j = self._joined
        n = self.nslots
        j[1::4] = [ts] * ((n + 1) // 2)
        j[3::4] = [blk] * (n // 2)
        return b"".join(j)


def generate(style, seed, size):
    """Yields the bytes of a `size`-byte log, block by block."""
    if size <= 0:
        return
    tmpl = LogTemplate(style, seed, size)
    left = size
    i = 0
    while left > 0:
        b = tmpl.block(i)
        i += 1
        if len(b) >= left:
            b = b[:left]
            if not b.endswith(b"\n"):
                b = b[:-1] + b"\n"
            left = 0
        else:
            left -= len(b)
        yield b


def generate_bytes(style, seed, size):
    return b"".join(generate(style, seed, size))


if __name__ == "__main__":
    import sys
    for blk in generate(sys.argv[1], sys.argv[2], int(sys.argv[3])):
        sys.stdout.buffer.write(blk)
