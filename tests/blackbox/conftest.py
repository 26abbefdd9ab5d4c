"""Black-box harness: drives the built binary in a temporary installation directory."""

import base64
import contextlib
import http.server
import json
import os
import pathlib
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import threading
import time

import pytest
import requests

REPO = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("SOLBRANE_BINARY", REPO / "build" / "src" / "solbrane"))
DISPLAY_NAME = "Kestrova solbrane"
ADMIN_PASSWORD = "admin-secret"
ORL_PASSWORD = "orl-secret"
VERB_TIMEOUT = 60
START_TIMEOUT = 20
# Under a sanitizer build (scripts/test_sanitized.sh): the folder its reports are written to.
SANITIZER_REPORTS = os.environ.get("SOLBRANE_SANITIZER_REPORTS")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """A service body started from the console, stopped with SIGTERM."""

    def __init__(self, process, port, scheme):
        self.process = process
        self.port = port
        self.url = f"{scheme}://127.0.0.1:{port}"
        self.stdout = ""
        self.stderr = ""

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post(self, path, **kwargs):
        return self.request("POST", path, **kwargs)

    def request(self, method, path, **kwargs):
        kwargs.setdefault("timeout", 10)
        kwargs.setdefault("verify", False)
        kwargs.setdefault("allow_redirects", False)
        return requests.request(method, self.url + path, **kwargs)

    def login(self, path="/login", username="admin", password=ADMIN_PASSWORD):
        answer = self.post(path, json={"username": username, "password": password})
        assert answer.status_code == 200, answer.text
        return answer.json()["token"]

    def stop(self):
        """Ends the service as a service manager would; returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.stdout, self.stderr = self.process.communicate(timeout=VERB_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.stdout, self.stderr = self.process.communicate()
            raise
        return self.process.returncode


def place_binary(target):
    """Puts the binary at `target`: a hard link where the file system allows one (the relay finds
    its installation through the path it was started from, which a link keeps), a copy otherwise."""
    try:
        os.link(BINARY, target)
    except OSError:
        shutil.copy2(BINARY, target)


class Installation:
    """The binary in its own directory, with its configuration file."""

    def __init__(self, root):
        self.root = root
        self.exe = root / "solbrane"
        place_binary(self.exe)
        self.port = free_port()
        self.services = []
        # What write_config() last wrote, so that a start can move to another free port.
        self._config_values = None
        self._port_moves = 0

    def write_config(self, values=None, raw=None):
        base = {"PortAPI": str(self.port), "adminPassword": ADMIN_PASSWORD,
                "adminORLPassword": ORL_PASSWORD}
        text = raw if raw is not None else json.dumps({**base, **(values or {})})
        (self.root / "solbrane.json").write_text(text)
        self._config_values = dict(values or {}) if raw is None else None

    def env(self):
        env = dict(os.environ)
        env["SOLBRANE_SERVICE_BACKEND"] = "builtin"  # never the machine's own service manager
        return env

    def verb(self, *args, timeout=VERB_TIMEOUT):
        return subprocess.run(
            [str(self.exe), *args],
            cwd=self.root,
            env=self.env(),
            capture_output=True,
            text=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
        )

    def start(self, *args, scheme="http", wait=True, preexec_fn=None):
        """Runs the service body (verb `run` unless other arguments are given); `preexec_fn`
        runs in the child before the binary, such as to lower a resource limit."""
        process = subprocess.Popen(
            [str(self.exe), *(args or ("run",))],
            cwd=self.root,
            env=self.env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            text=True,
            preexec_fn=preexec_fn,
        )
        service = Service(process, self.port, scheme)
        self.services.append(service)
        if wait:
            try:
                wait_until_serving(service)
            except AssertionError as failure:
                if not self._may_move_port(service, failure):
                    raise
                # Another process on this shared machine took the port between free_port()
                # and the bind: start again on another one.
                self._port_moves += 1
                self.port = free_port()
                self.write_config(self._config_values)
                return self.start(*args, scheme=scheme, wait=wait, preexec_fn=preexec_fn)
        return service

    def _may_move_port(self, service, failure):
        """Whether a start failed only because someone outside this installation holds its
        port, on a configuration write_config() made with the port it chose."""
        if self._config_values is None or "PortAPI" in self._config_values:
            return False
        if self._port_moves >= 3:
            return False
        if any(other is not service and other.process.poll() is None for other in self.services):
            return False
        return f"listen tcp :{service.port}: bind: Address already in use" in str(failure)

    def log_text(self):
        path = self.root / "log" / "solbrane.log"
        return path.read_text() if path.exists() else ""

    def cleanup(self):
        for service in self.services:
            if service.process.poll() is None:
                service.process.kill()
                service.process.communicate()
        # A service started through the built-in back-end runs detached: end it too.
        pid_file = self.root / "service" / "KestrovaSolbrane.pid"
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
            except (ValueError, ProcessLookupError):
                pass
        # The binary carries its debug information (over 100 MB); pytest keeps every test's
        # folder, so leaving a copy behind in each would fill the disk.
        self.exe.unlink(missing_ok=True)


def stored_bytes(installation, bucket, key):
    """A value of store solbrane read straight from its file, as another process may."""
    parent = struct.pack(">I", len(bucket)) + bucket.encode()
    with sqlite3.connect(installation.root / "dbs" / "solbrane.db", timeout=30) as db:
        row = db.execute("SELECT value FROM kv WHERE parent = ? AND key = ?",
                         (parent, key.encode())).fetchone()
    return bytes(row[0]) if row else None


def stored_value(installation, bucket, key):
    value = stored_bytes(installation, bucket, key)
    return value.decode() if value is not None else None


def store_value(installation, bucket, key, value, store="solbrane"):
    parent = struct.pack(">I", len(bucket)) + bucket.encode()
    with sqlite3.connect(installation.root / "dbs" / f"{store}.db", timeout=30) as db:
        db.execute("INSERT OR REPLACE INTO kv(parent, key, value) VALUES (?, ?, ?)",
                   (parent, key.encode(), value.encode()))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign_token(installation, claims, header=None):
    """A token signed with the installation's own private key (RS256)."""
    head = b64url(json.dumps(header or {"alg": "RS256", "typ": "JWT"}).encode())
    body = b64url(json.dumps(claims).encode())
    signing_input = f"{head}.{body}".encode()
    key = installation.root / "config" / "sec" / "kestrova_solbrane.key"
    signature = subprocess.run(
        ["openssl", "dgst", "-sha256", "-sign", str(key)],
        input=signing_input, capture_output=True, check=True,
    ).stdout
    return f"{head}.{body}.{b64url(signature)}"


def answer_in_last_second(installation, send, claims=None):
    """What `send(token)` answers for an administrator's token whose "exp" is the current
    second: the token check still admits it, routes with an expiry test of their own do not."""
    for _ in range(5):
        exp = int(time.time())
        token = sign_token(installation, {"id": "admin", "group": "admin", "exp": exp,
                                          "orig_iat": exp - 60, **(claims or {})})
        answer = send(token)
        # Else the second ended on the way: the token check words it either way.
        if '"token is expired"' not in answer.text.lower():
            return answer
    raise AssertionError("no request made it within the second of its token's expiry")


def token_claims(token):
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


def wait_for(predicate, timeout=10):
    """Polls `predicate` until it holds (True) or `timeout` seconds have passed (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def wait_until_serving(service, path="/ping"):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if service.process.poll() is not None:
            out, err = service.process.communicate()
            raise AssertionError(f"the service ended with {service.process.returncode}:\n{out}\n{err}")
        try:
            service.get(path, timeout=1)
            return
        except requests.RequestException:
            time.sleep(0.05)
    raise AssertionError("the service did not answer in time")


def wait_until_answering(url, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return requests.get(url, timeout=1, verify=False)
        except requests.RequestException:
            time.sleep(0.05)
    raise AssertionError(f"{url} did not answer in time")


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    """Fails the test when a process it started left a sanitizer report (set up before, and so
    checked after, the installations it used are cleaned up)."""
    if not SANITIZER_REPORTS:
        yield
        return
    folder = pathlib.Path(SANITIZER_REPORTS)
    before = set(folder.iterdir())
    yield
    reports = sorted(set(folder.iterdir()) - before)
    if reports:
        pytest.fail("sanitizer reports:\n" + "\n".join(p.read_text(errors="replace") for p in reports))


@pytest.fixture
def installation(tmp_path):
    inst = Installation(tmp_path)
    inst.write_config()
    yield inst
    inst.cleanup()


@contextlib.contextmanager
def running_relay(root, config=None, scheme="http"):
    """A relay started in a fresh installation at `root` (service.installation), stopped and
    cleaned up on leaving."""
    inst = Installation(root)
    inst.write_config(config)
    service = inst.start(scheme=scheme)
    service.installation = inst
    try:
        yield service
    finally:
        service.stop()
        inst.cleanup()


@contextlib.contextmanager
def recording_collector():
    """A Splunk collector on loopback that keeps every body and answers 200; yields the port
    and the list of bodies received so far."""
    bodies = []

    class Collector(http.server.BaseHTTPRequestHandler):
        def do_POST(self):  # noqa: N802 (the handler's name)
            bodies.append(self.rfile.read(int(self.headers["Content-Length"])).decode())
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    with loopback_server(Collector) as port:
        yield port, bodies


@contextlib.contextmanager
def loopback_server(handler):
    """Serves `handler` (a BaseHTTPRequestHandler class) on a free loopback port, which it yields,
    until the block ends."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
