"""The listener against hostile and slow clients: redirects, header-first checks, the body
budget, 100-continue and the time-outs (shortened here with SOLBRANE_HTTP_TIMEOUT_SCALE)."""

import json
import selectors
import socket
import ssl
import time

import pytest
import requests

from conftest import Installation, wait_for
from test_tls import make_certificate

SCALE = "0.02"  # header, body progress and write 1.2 s; idle 6 s
HEADER_TIME = 1.2
IDLE_TIME = 6.0
MIB = 1 << 20
ROUTE = "/solbrane/data2solbraneUrl"
RESULT = {"name": "Hardening", "last": "2023-11-14 09:05", "timestampEpoch": 1700000000000,
          "status": "OK", "location": "Here", "value": 1.5, "ttl": "3", "msg": "m"}


def start_relay(tmp_path_factory, name, scale=None, tls=False):
    inst = Installation(tmp_path_factory.mktemp(name))
    if tls:
        make_certificate(inst.root)
    inst.write_config({"HTTPS": "true"} if tls else None)
    env = inst.env
    inst.env = lambda: {**env(), **({"SOLBRANE_HTTP_TIMEOUT_SCALE": scale} if scale else {})}
    return inst, inst.start(scheme="https" if tls else "http")


def serving(tmp_path_factory, name, scale=None):
    """A relay with a component token (service.token), stopped and removed after the yield."""
    inst, service = start_relay(tmp_path_factory, name, scale)
    service.token = service.login("/loginComponent")
    yield service
    service.stop()
    inst.cleanup()


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    yield from serving(tmp_path_factory, "relay")


@pytest.fixture(scope="module")
def fast(tmp_path_factory):
    yield from serving(tmp_path_factory, "fast", SCALE)


@pytest.fixture
def own_relay(tmp_path_factory):
    """A relay of the test's own, for a test that fills the relay's memory budgets."""
    yield from serving(tmp_path_factory, "own")


def connect(service, timeout=10, receive_buffer=None):
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    sock.connect(("127.0.0.1", service.port))
    return sock


def head(method, path, token=None, length=None, extra=""):
    lines = [f"{method} {path} HTTP/1.1", "Host: localhost"]
    if token:
        lines.append(f"Authorization: Bearer {token}")
    if length is not None:
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n" + extra + "\r\n").encode()


def read_answer(sock):
    """One answer: (status, {lower-case name: value}, body); the body by its Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, f"closed before an answer: {data!r}"
        data += chunk
    top, _, rest = data.partition(b"\r\n\r\n")
    lines = top.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    length = int(headers.get("content-length", ["0"])[0])
    while len(rest) < length:
        chunk = sock.recv(65536)
        assert chunk, "closed inside an answer"
        rest += chunk
    return int(lines[0].split()[1]), headers, rest


def closed_after(sock, limit):
    """Seconds until the relay closes `sock` (reading and dropping what comes), at most `limit`."""
    started = time.monotonic()
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
    except socket.timeout:
        pytest.fail(f"still open after {limit} s")
    except OSError:
        pass  # reset, or a TLS connection cut without its closing alert
    return time.monotonic() - started


def test_a_redirect_writes_no_decoded_byte_into_a_header(relay):
    injected = "/solbrane/x%0d%0aSet-Cookie:%20jwt=attacker;%20HttpOnly/data2solbrane2/"
    for extra in ("", "%0d%0a%0d%0a%3Cb%3Eowned"):
        with connect(relay) as sock:
            sock.sendall(head("POST", injected.replace("HttpOnly", "HttpOnly" + extra), length=0))
            status, headers, body = read_answer(sock)
        assert "set-cookie" not in headers
        assert b"owned" not in body
        assert status == 401  # no redirect: the not-found chain asks for a token

    # The location is the request's own path, still encoded, with its query.
    answer = relay.post("/solbrane/a%20b/data2solbrane2/?x=%0D")
    assert (answer.status_code, answer.headers["Location"]) == (307,
                                                               "/solbrane/a%20b/data2solbrane2?x=%0D")
    followed = relay.get(f"/uptime/?token={relay.token}", allow_redirects=True)
    assert followed.status_code == 200, followed.text
    assert followed.url.endswith(f"/uptime?token={relay.token}")


@pytest.mark.parametrize("path", [ROUTE, "/no/such/route"])
def test_a_request_without_token_is_refused_before_its_body(relay, path):
    with connect(relay) as sock:
        sock.sendall(head("POST", path, length=60 * MIB))  # and not a byte of the body
        status, headers, _ = read_answer(sock)
        assert status == 401
        assert headers["connection"] == ["close"]
        closed_after(sock, 5)
    assert relay.get("/ping").status_code == 200


def test_large_bodies_beyond_the_budget_wait_and_small_ones_pass(relay):
    declared = 60 * MIB  # four fit in the 256 MiB budget, a fifth does not
    holders = []
    try:
        for _ in range(4):
            sock = connect(relay)
            sock.sendall(head("POST", ROUTE, relay.token, declared, "Expect: 100-continue\r\n"))
            assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
            holders.append(sock)
        with connect(relay) as sock:
            sock.sendall(head("POST", ROUTE, relay.token, declared))
            status, headers, _ = read_answer(sock)
            assert (status, headers["retry-after"], headers["connection"]) == (503, ["5"],
                                                                             ["close"])
        small = relay.post(ROUTE, json=RESULT, headers={"Authorization": f"Bearer {relay.token}"})
        assert small.status_code == 200, small.text
    finally:
        for sock in holders:
            sock.close()
    # The shares come back with the connections.
    for _ in range(50):
        with connect(relay) as sock:
            sock.sendall(head("POST", ROUTE, relay.token, declared, "Expect: 100-continue\r\n"))
            if sock.recv(100).startswith(b"HTTP/1.1 100 "):
                return
        time.sleep(0.1)
    pytest.fail("the budget was not given back")


def test_expect_continue_is_answered_once_the_header_passes(relay):
    body = json.dumps({**RESULT, "msg": "x" * (2 * MIB)}).encode()
    with connect(relay) as sock:
        sock.sendall(head("POST", ROUTE, relay.token, len(body), "Expect: 100-continue\r\n"))
        assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(body)
        status, _, answer = read_answer(sock)
        assert status == 200, answer[:200]
        # The connection goes on serving.
        sock.sendall(head("GET", "/ping"))
        assert read_answer(sock)[0] == 200
    with connect(relay) as sock:
        sock.sendall(head("POST", ROUTE, None, len(body), "Expect: 100-continue\r\n"))
        assert read_answer(sock)[0] == 401  # the final answer at once, no 100


def test_a_header_sent_too_slowly_is_cut_off(fast):
    with connect(fast) as sock:
        sock.sendall(b"GET /ping HTTP/1.1\r\n")
        started = time.monotonic()
        sock.settimeout(0.2)
        while time.monotonic() - started < 10:
            try:
                sock.sendall(b"X-Slow: 1\r\n")  # progress, but the header never ends
                if sock.recv(100) == b"":
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        assert HEADER_TIME * 0.8 < time.monotonic() - started < HEADER_TIME + 3


@pytest.mark.parametrize("piece", [None, 1000], ids=["one write", "pieces"])
def test_bodies_arrive_whole_with_the_next_request_after_them(relay, piece):
    """Bodies of declared length, small and large, then a request in the same stream: sent at
    once (a header's read brings body and next request along) or in pieces."""
    bodies = [json.dumps({**RESULT, "name": f"Whole{i}", "msg": "x\"" * size}).encode()
              for i, size in enumerate((10, 40000, 200))]
    stream = b"".join(head("POST", ROUTE, relay.token, len(body)) + body for body in bodies)
    stream += head("GET", "/ping")
    with connect(relay) as sock:
        if piece is None:
            sock.sendall(stream)
        else:
            for at in range(0, len(stream), piece):
                sock.sendall(stream[at:at + piece])
        received = b""
        answers = []
        while len(answers) <= len(bodies):  # the answers follow one another in the stream
            top, _, rest = received.partition(b"\r\n\r\n")
            length = [int(line.split(b":")[1]) for line in top.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")]
            if rest and length and len(rest) >= length[0]:
                answers.append((int(top.split()[1]), rest[:length[0]]))
                received = rest[length[0]:]
                continue
            chunk = sock.recv(65536)
            assert chunk, f"closed after {len(answers)} answers"
            received += chunk
    for body, (status, answer) in zip(bodies, answers):
        assert status == 200
        assert json.loads(answer) == " metric Point sent and Body data: " + body.decode()
    assert answers[-1] == (200, b'{"message":"pong"}')


def test_a_stalled_body_is_cut_off_but_a_slow_one_is_not(fast):
    with connect(fast) as sock:
        sock.sendall(head("POST", "/no/such/route", fast.token, 100) + b"0123456789")
        assert HEADER_TIME * 0.8 < closed_after(sock, 10) < HEADER_TIME + 3
    with connect(fast) as sock:
        sock.sendall(head("POST", "/no/such/route", fast.token, 6))
        for byte in b"012345":  # 3 s in all, never more than 0.5 s without a byte
            time.sleep(0.5)
            sock.sendall(bytes([byte]))
        assert read_answer(sock)[0] == 404


def test_a_kept_alive_connection_waits_idle_longer_than_a_header(fast):
    with connect(fast) as sock:
        sock.sendall(head("GET", "/ping"))
        assert read_answer(sock)[0] == 200
        time.sleep(HEADER_TIME * 2)
        sock.sendall(head("GET", "/ping"))
        assert read_answer(sock)[0] == 200
        assert IDLE_TIME * 0.8 < closed_after(sock, IDLE_TIME + 5) < IDLE_TIME + 3


def test_an_answer_the_client_does_not_take_is_dropped(fast):
    body = json.dumps({**RESULT, "msg": "x" * (16 * MIB)}).encode()
    with connect(fast, receive_buffer=65536) as sock:
        sock.sendall(head("POST", ROUTE, fast.token, len(body)) + body)
        time.sleep(HEADER_TIME + 3)  # taking nothing
        received = 0
        sock.settimeout(10)
        try:
            while chunk := sock.recv(MIB):
                received += len(chunk)
        except ConnectionResetError:
            pass
    assert 0 < received < len(body)
    assert fast.get("/ping").status_code == 200


def test_the_tls_handshake_counts_in_the_header_time(tmp_path_factory):
    inst, service = start_relay(tmp_path_factory, "tls", SCALE, tls=True)
    try:
        with connect(service) as sock:  # no handshake at all
            assert closed_after(sock, 10) < HEADER_TIME + 3
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with context.wrap_socket(connect(service)) as sock:  # a handshake, then nothing
            assert closed_after(sock, 10) < HEADER_TIME + 3
    finally:
        service.stop()
        inst.cleanup()


def resident_bytes(service):
    with open(f"/proc/{service.process.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def flood(service, count, size):
    """`count` connections each sending up to `size` bytes of a header that never ends; returns
    (the connections still open and silent, the answers of those refused)."""
    payload = memoryview(b"GET /ping HTTP/1.1\r\nHost: localhost\r\n" +
                         b"".join(b"X-Fill-%05d: %s\r\n" % (i, b"a" * 1000)
                                  for i in range(size // 1000 + 1)))[:size]
    sockets = [connect(service) for _ in range(count)]
    sent = {sock: 0 for sock in sockets}
    received = {sock: b"" for sock in sockets}
    selector = selectors.DefaultSelector()
    for sock in sockets:
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
    deadline = time.monotonic() + 60
    settled = None  # a second after the last byte, for the refusals still on their way
    while selector.get_map() and time.monotonic() < min(deadline, settled or deadline):
        if settled is None and all(sent[k.fileobj] == size for k in selector.get_map().values()):
            settled = time.monotonic() + 1
        for key, mask in selector.select(0.1):
            sock = key.fileobj
            if mask & selectors.EVENT_READ:
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                received[sock] += data
                if not data or b"\r\n\r\n" in received[sock]:
                    selector.unregister(sock)
            elif sent[sock] < size:
                try:
                    sent[sock] += sock.send(payload[sent[sock]:][:65536])
                except BlockingIOError:
                    pass
                except OSError:
                    selector.unregister(sock)
                if sent[sock] == size:
                    selector.modify(sock, selectors.EVENT_READ)
    selector.close()
    held = [s for s in sockets if sent[s] == size and not received[s]]
    refused = [received[s] for s in sockets if received[s]]
    for sock in sockets:
        if sock in held:
            sock.setblocking(True)
        else:
            sock.close()
    return held, refused


def pings_with_header(service, fields):
    try:
        return service.get("/ping", headers=fields).status_code == 200
    except requests.RequestException:
        return False  # refused while sending


def test_unfinished_headers_beyond_the_header_budget_are_refused(own_relay):
    before = resident_bytes(own_relay)
    # 200 headers of about 1 MB, never finished: more than the 64 MiB header budget holds.
    held, refused = flood(own_relay, 200, 1_000_000)
    try:
        assert len(held) >= 40 and refused, (len(held), len(refused))
        for answer in refused:
            assert answer.startswith(b"HTTP/1.1 503 "), answer[:100]
            assert b"Retry-After: 5\r\n" in answer and b"Connection: close\r\n" in answer
        growth = resident_bytes(own_relay) - before
        assert growth < 128 * MIB, f"{growth / MIB:.0f} MiB"
        with connect(own_relay) as sock:  # a further one
            sock.sendall(head("GET", "/ping", extra="X-Fill: " + "a" * 60_000 + "\r\n")[:-2])
            for i in range(20):
                sock.sendall(b"X-More-%d: %s\r\n" % (i, b"b" * 50_000))
            status, headers, _ = read_answer(sock)
            assert (status, headers["retry-after"], headers["connection"]) == (503, ["5"],
                                                                             ["close"])
        # Ordinary requests never meet the budget.
        assert own_relay.get("/ping").status_code == 200
        answer = own_relay.get("/ping", headers={"X-Filler": "a" * 20_000})
        assert answer.status_code == 200
    finally:
        for sock in held:
            sock.close()
    # The shares come back with the connections.
    large = {f"X-Filler-{i}": "a" * 60_000 for i in range(15)}
    assert wait_for(lambda: pings_with_header(own_relay, large))


def test_a_large_header_gives_its_memory_back_once_in(own_relay):
    # One after another, 100 kept-alive connections each send a complete header of 900 KB:
    # together far beyond the header budget, but none holds it after its header is in.
    fields = "".join(f"X-Filler-{i}: {'a' * 60_000}\r\n" for i in range(15))
    kept = []
    try:
        for _ in range(100):
            sock = connect(own_relay)
            kept.append(sock)
            sock.sendall(head("GET", "/ping", extra=fields))
            status, _, body = read_answer(sock)
            assert status == 200, body
        for sock in kept:
            sock.sendall(head("GET", "/ping"))
            assert read_answer(sock)[0] == 200
    finally:
        for sock in kept:
            sock.close()


LOGIN = json.dumps({"username": "admin", "password": "admin-secret"}).encode()


def chunked(body, size):
    """`body` in chunks of `size` bytes, chunked transfer coding."""
    parts = [body[i:i + size] for i in range(0, len(body), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in parts) + b"0\r\n\r\n"


def login_head(path, framing):
    return (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            f"{framing}\r\n").encode()


LOGIN_BODIES = {
    # name: (request, status)
    "declared-65KiB": (login_head("/login", "Content-Length: 66560\r\n") + b" " * 66560, 413),
    "chunked-one-70KiB-chunk": (
        login_head("/api/auth", "Transfer-Encoding: chunked\r\n") + chunked(b" " * 71680, 71680),
        413),
    "chunked-70-chunks-of-1KiB": (
        login_head("/loginComponent", "Transfer-Encoding: chunked\r\n")
        + chunked(b" " * 71680, 1024), 413),
    "chunked-normal-login": (
        login_head("/loginComponent1Year", "Transfer-Encoding: chunked\r\n") + chunked(LOGIN, 7),
        200),
    "declared-normal-login": (
        login_head("/loginComponent15Years", f"Content-Length: {len(LOGIN)}\r\n") + LOGIN, 200),
}


@pytest.mark.parametrize("request_bytes, expected", LOGIN_BODIES.values(), ids=LOGIN_BODIES.keys())
def test_login_bodies_are_limited_to_64KiB(relay, request_bytes, expected):
    with connect(relay) as sock:
        sock.sendall(request_bytes)
        status, headers, body = read_answer(sock)
        assert status == expected, body[:200]
        if expected == 200:
            assert "token" in json.loads(body)
        else:
            assert headers["connection"] == ["close"]
            closed_after(sock, 5)


def test_large_login_bodies_take_nothing_of_the_body_budget(relay):
    declared = 63 * MIB
    holders = []
    try:
        for path in ("/login", "/api/auth", "/loginComponent", "/loginComponent1Year",
                     "/loginComponent15Years", "/login", "/login", "/login"):
            sock = connect(relay)
            holders.append(sock)
            sock.sendall(login_head(path, f"Content-Length: {declared}\r\n"
                                          "Expect: 100-continue\r\n"))
            status, headers, _ = read_answer(sock)  # at once: no 100 Continue
            assert (status, headers["connection"]) == (413, ["close"])
        # The body budget is all there for a probe's large result.
        with connect(relay) as sock:
            sock.sendall(head("POST", ROUTE, relay.token, 60 * MIB, "Expect: 100-continue\r\n"))
            assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
    finally:
        for sock in holders:
            sock.close()


@pytest.mark.parametrize("path", ["/ping", "/refresh_token", "/docs/index.html", "/api/metrics"])
def test_other_routes_open_to_anyone_take_no_large_body_either(relay, path):
    with connect(relay) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {63 * MIB}\r\n"
                     "Expect: 100-continue\r\n\r\n".encode())
        status, headers, _ = read_answer(sock)  # at once: no 100 Continue
        assert (status, headers["connection"]) == (413, ["close"])


BAD = b"HTTP/1.1 400 Bad Request"
VERSION = b"HTTP/1.1 505 HTTP Version Not Supported"
CHUNKED_LOGIN = b"POST /login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
MALFORMED = {
    # name: (bytes sent, status line expected; None: closed without an answer)
    "version-9.9": (b"GET /ping HTTP/9.9\r\nHost: x\r\n\r\n", VERSION),
    "version-2.0": (b"GET /ping HTTP/2.0\r\n\r\n", VERSION),
    "version-1.2": (b"GET /ping HTTP/1.2\r\n\r\n", VERSION),
    "version-0.9": (b"GET /ping HTTP/0.9\r\n\r\n", VERSION),
    "no-version": (b"GET /ping\r\n\r\n", BAD),
    "version-misspelt": (b"GET /ping HTTQ/1.1\r\n\r\n", BAD),
    "version-not-digits": (b"GET /ping HTTP/1.x\r\n\r\n", BAD),
    "text-after-version": (b"GET /ping HTTP/1.1 x\r\n\r\n", BAD),
    "bad-method": (b"GE(T /ping HTTP/1.1\r\n\r\n", BAD),
    "two-spaces": (b"GET  /ping HTTP/1.1\r\n\r\n", BAD),
    "control-byte-in-target": (b"GET /pi\x01ng HTTP/1.1\r\n\r\n", BAD),
    "bare-line-feeds": (b"GET /ping HTTP/1.1\nHost: x\n\n", BAD),
    "field-without-colon": (b"GET /ping HTTP/1.1\r\nHost x\r\n\r\n", BAD),
    "space-in-field-name": (b"GET /ping HTTP/1.1\r\nX Y: 1\r\n\r\n", BAD),
    "control-byte-in-value": (b"GET /ping HTTP/1.1\r\nX: a\x01b\r\n\r\n", BAD),
    "length-not-a-number": (b"POST /login HTTP/1.1\r\nContent-Length: ten\r\n\r\n", BAD),
    "two-lengths": (b"POST /login HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
                    b"hello", BAD),
    "length-and-chunked": (b"POST /login HTTP/1.1\r\nContent-Length: 5\r\n"
                           b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", BAD),
    "bad-chunk-size": (CHUNKED_LOGIN + b"zz\r\n", BAD),
    # A chunk size line that never ends must not grow the read buffer without bound.
    "endless-chunk-extension": (CHUNKED_LOGIN + b"1;x=" + b"a" * (4 * MIB), BAD),
    "unfinished-then-closed": (b"GET /ping HTTP/1.1\r\nHost:", None),
    "version-1.0-served": (b"GET /ping HTTP/1.0\r\n\r\n", b"HTTP/1.0 200 OK"),
    # Empty lines before a request line are ignored, as common servers do.
    "empty-lines-first-served": (b"\r\n\r\nGET /ping HTTP/1.0\r\n\r\n", b"HTTP/1.0 200 OK"),
}


@pytest.mark.parametrize("sent, expected", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_requests_are_answered_and_closed(relay, sent, expected):
    with connect(relay) as sock:
        sock.sendall(sent)
        sock.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := sock.recv(65536):  # to the end: the relay closes the connection
            answer += chunk
    if expected is None:
        assert answer == b""
    else:
        assert answer.split(b"\r\n", 1)[0] == expected, answer[:200]
        if expected.startswith(b"HTTP/1.1 "):
            assert b"\r\nConnection: close\r\n" in answer
    assert relay.get("/ping").status_code == 200
