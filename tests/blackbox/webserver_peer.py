"""A recording stand-in for the management web server the registration verbs talk to."""

import contextlib
import http.server
import socketserver
import ssl
import subprocess
import threading
from dataclasses import dataclass

ROUTES = ("/selfRegisterNewCert/", "/selfRegisterCert/", "/selfRegister", "/ping")
DEFAULT_ANSWERS = {
    "/selfRegister": (200, "Success"),
    "/selfRegisterCert/": (200, "Success"),
    "/ping": (200, '{"message":"pong"}'),
    "/selfRegisterNewCert/": (201, "Success"),
}


@dataclass
class Request:
    method: str
    path: str  # as received, escapes kept
    headers: dict  # names in lower case
    body: bytes


def make_certificate(folder, name, san=None):
    """A self-signed RSA certificate and its key (PEM files) in `folder`; returns both paths."""
    cert, key = folder / f"{name}.pem", folder / f"{name}.key"
    extra = ["-addext", f"subjectAltName={san}"] if san else []
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", f"/CN={name}", *extra, "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=60,
    )
    return cert, key


class WebServer:
    """Yielded by `recording_webserver`: its end point, the requests it completed and the
    (status, body) it answers per route prefix, which a test may change."""

    def __init__(self, port, scheme):
        self.port = port
        self.scheme = scheme
        self.endpoint = f"127.0.0.1:{port}"
        self.requests = []
        self.answers = dict(DEFAULT_ANSWERS)

    def answer_for(self, path):
        for prefix in ROUTES:
            if path.startswith(prefix):
                return self.answers[prefix]
        return 404, "not found"


@contextlib.contextmanager
def recording_webserver(certificate=None):
    """Serves on a free loopback port until the block ends; over TLS when `certificate` (a pair
    of PEM paths: certificate, key) is given. Requests are recorded only once read whole, so a
    refused handshake leaves no trace."""
    context = None
    if certificate is not None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*map(str, certificate))
    peer = None

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_one(self):
            body = self.read_body()
            peer.requests.append(Request(self.command, self.path,
                                        {k.lower(): v for k, v in self.headers.items()}, body))
            status, text = peer.answer_for(self.path)
            data = text.encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() != "chunked":
                return self.rfile.read(int(self.headers.get("Content-Length") or 0))
            chunks = []
            while size := int(self.rfile.readline().split(b";")[0], 16):
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            while self.rfile.readline() not in (b"\r\n", b"\n", b""):  # trailers
                pass
            return b"".join(chunks)

        do_GET = do_POST = do_PUT = handle_one  # noqa: N815 (the handler's names)

        def log_message(self, *args):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

        def finish_request(self, request, client_address):
            # The handshake runs in the request's own thread, so a client that stalls or
            # refuses it does not hold up the others.
            if context is None:
                super().finish_request(request, client_address)
                return
            try:
                secured = context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            with secured:
                super().finish_request(secured, client_address)

    server = Server(("127.0.0.1", 0), Handler)
    peer = WebServer(server.server_address[1], "https://" if context else "http://")
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                     daemon=True).start()
    try:
        yield peer
    finally:
        server.shutdown()
        server.server_close()
