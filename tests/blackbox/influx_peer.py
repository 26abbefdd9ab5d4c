"""A real InfluxDB 1.x server for black-box tests: free loopback ports, authentication on, one
administrator, everything kept under a temporary folder.

    from influx_peer import influx_server

    def test_something(tmp_path):
        with influx_server(tmp_path / "influx") as influx:
            ...  # influx.port, influx.user, influx.password, influx.end_point
            influx.query("solbrane", "SELECT * FROM tcpResponseTime")

or through the `influx_peer` fixture (`from influx_peer import influx_peer` in a test module),
which gives a fresh server per test.
"""

import contextlib
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest
import requests

INFLUXD = pathlib.Path(os.environ.get("SOLBRANE_INFLUXD", "/usr/bin/influxd"))
START_TIMEOUT = 20
STOP_TIMEOUT = 10
USER = "admin"
PASSWORD = "influx-secret"


def _free_ports(count):
    """Distinct ports that nothing listens on (bound together, then released)."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


class InfluxServer:
    """A running influxd; `query` and `write` talk to it with the administrator's credentials."""

    def __init__(self, process, port, root):
        self.process = process
        self.port = port
        self.root = root
        self.user = USER
        self.password = PASSWORD
        self.host = "127.0.0.1"
        self.end_point = f"127.0.0.1:{port}"
        self.url = f"http://127.0.0.1:{port}"

    def query(self, db, q, method="GET"):
        """Runs one statement; returns the decoded answer, times in nanoseconds."""
        params = {"q": q, "epoch": "ns"}
        if db is not None:
            params["db"] = db
        if method == "GET":
            answer = requests.get(self.url + "/query", params=params,
                                  auth=(self.user, self.password), timeout=10)
        else:
            answer = requests.post(self.url + "/query", data=params,
                                   auth=(self.user, self.password), timeout=10)
        assert answer.status_code == 200, answer.text
        return answer.json()

    def series(self, db, q):
        """The series of the first statement's result as {measurement: [row dict, ...]}."""
        result = self.query(db, q)["results"][0]
        assert "error" not in result, result
        found = {}
        for one in result.get("series", []):
            rows = [dict(zip(one["columns"], values)) for values in one["values"]]
            found.setdefault(one["name"], []).extend(rows)
        return found

    def databases(self):
        result = self.query(None, "SHOW DATABASES")["results"][0]
        return [row[0] for s in result.get("series", []) for row in s.get("values", [])]

    def wait_for_database(self, name, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if name in self.databases():
                return True
            time.sleep(0.1)
        return False

    def log(self):
        path = self.root / "influxd.out"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self):
        """SIGTERM, then SIGKILL when it has not ended within the bound."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def _write_config(root, rpc_port, http_port):
    config = root / "influxd.conf"
    config.write_text(
        "reporting-disabled = true\n"
        f'bind-address = "127.0.0.1:{rpc_port}"\n'
        "[meta]\n"
        f'  dir = "{root / "meta"}"\n'
        "[data]\n"
        f'  dir = "{root / "data"}"\n'
        f'  wal-dir = "{root / "wal"}"\n'
        "  query-log-enabled = false\n"
        "[monitor]\n"
        "  store-enabled = false\n"
        "[continuous_queries]\n"
        "  enabled = false\n"
        "[http]\n"
        "  enabled = true\n"
        f'  bind-address = "127.0.0.1:{http_port}"\n'
        "  auth-enabled = true\n"
        "  log-enabled = false\n"
        "[logging]\n"
        '  level = "error"\n'
        "  suppress-logo = true\n"
    )
    return config


@contextlib.contextmanager
def influx_server(root):
    """Starts influxd under `root` (created if needed) and yields an InfluxServer; the server is
    stopped on the way out, whatever happened inside."""
    if not INFLUXD.exists():
        pytest.fail(f"{INFLUXD} is missing: these tests need a real InfluxDB 1.x server; "
                    "install the Debian package influxdb (the project's set-up script does)")
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    rpc_port, http_port = _free_ports(2)
    config = _write_config(root, rpc_port, http_port)
    with open(root / "influxd.out", "wb") as output:
        process = subprocess.Popen([str(INFLUXD), "-config", str(config)],
                                   stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    server = InfluxServer(process, http_port, root)
    try:
        _wait_for_ping(server)
        # Allowed without credentials while the server has no user at all.
        answer = requests.post(
            server.url + "/query",
            data={"q": f"CREATE USER {USER} WITH PASSWORD '{PASSWORD}' WITH ALL PRIVILEGES"},
            timeout=10)
        assert answer.status_code == 200 and "error" not in answer.text, answer.text
        yield server
    finally:
        server.stop()


def _wait_for_ping(server):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if server.process.poll() is not None:
            pytest.fail(f"influxd ended with {server.process.returncode}:\n{server.log()}")
        try:
            if requests.get(server.url + "/ping", timeout=1).status_code == 204:
                return
        except requests.RequestException:
            pass
        time.sleep(0.1)
    pytest.fail(f"influxd did not answer /ping within {START_TIMEOUT} s:\n{server.log()}")


@pytest.fixture
def influx_peer(tmp_path):
    """A fresh server per test."""
    with influx_server(tmp_path / "influx") as server:
        yield server
