"""The TLS HTTP server under the simulated API server and its issuer (standard library only)."""

import socket
import ssl
from http.server import ThreadingHTTPServer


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
