"""TLS for the simulated API server and its issuer (standard library and openssl only).

The HTTP server class both run, and their certificates: EC keys, made with
the openssl command line, kept in a cache directory for the next server.
"""

import os
import socket
import ssl
import subprocess
import tempfile
from http.server import ThreadingHTTPServer

SERVER_EXT = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
CLIENT_EXT = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth\n"


def openssl(*args, cwd):
    r = subprocess.run(["openssl"] + list(args), cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], r.stderr))


def ec_key_args():
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def make_ca(d, name, cn):
    """A CA certificate `name`.crt and key `name`.key in `d`, unless it is there."""
    if os.path.exists(os.path.join(d, name + ".crt")):
        return
    openssl("req", "-x509", *ec_key_args(), "-keyout", name + ".key", "-out", name + ".crt", "-days", "3650",
            "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign,digitalSignature", cwd=d)


def make_leaf(d, name, ca, subj, ext, serial):
    """A certificate `name`.crt signed by `ca`, with key and request, unless it is there."""
    if os.path.exists(os.path.join(d, name + ".crt")):
        return
    with open(os.path.join(d, name + ".ext"), "w") as f:
        f.write(ext)
    openssl("req", "-new", *ec_key_args(), "-keyout", name + ".key", "-out", name + ".csr", "-subj", subj, cwd=d)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-set_serial", str(serial), "-days", "3650", "-out", name + ".crt", "-extfile", name + ".ext", cwd=d)


def copy_private(src, dst):
    """Copies `src` to a new file `dst` readable by its owner only."""
    with open(src, "rb") as f:
        data = f.read()
    fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def certs_with_cache(d, cache, names, make):
    """Makes the files `names` in `d` with `make(d)`, which skips what is there.

    When `cache` holds all of them, they are copied from there first; when it
    does not exist, it is filled afterwards for the next server. A cache that
    is not ours alone is not trusted.
    """
    if cache and os.path.isdir(cache):
        st = os.stat(cache)
        if st.st_uid != os.getuid() or st.st_mode & 0o077:
            cache = None
    if cache and all(os.path.exists(os.path.join(cache, n)) for n in names):
        for n in names:
            if not os.path.exists(os.path.join(d, n)):
                copy_private(os.path.join(cache, n), os.path.join(d, n))
    make(d)
    if cache and not os.path.isdir(cache):
        parent = os.path.dirname(os.path.abspath(cache))
        os.makedirs(parent, exist_ok=True)
        tmp = tempfile.mkdtemp(dir=parent, prefix=".sim-certs-")
        for n in names:
            copy_private(os.path.join(d, n), os.path.join(tmp, n))
        try:
            os.rename(tmp, cache)
        except OSError:  # another server filled the cache first
            for n in os.listdir(tmp):
                os.unlink(os.path.join(tmp, n))
            os.rmdir(tmp)


class TlsServer(ThreadingHTTPServer):
    """A threading HTTP server that speaks TLS with `ctx` on every connection.

    A connection whose handshake fails is dropped without a trace; a client
    that goes away mid-request is not an error of the server. The handler's
    own `timeout` applies once the handshake is done.
    """

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, ctx):
        self.ctx = ctx
        super().__init__(addr, handler)

    def finish_request(self, request, client_address):
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            request.settimeout(60)
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass
