"""Black-box harness: drives the built binary in a temporary installation directory."""

import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time

import pytest
import requests

REPO = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("SOLBRANE_BINARY", REPO / "build" / "src" / "solbrane"))
DISPLAY_NAME = "Kestrova solbrane"
VERB_TIMEOUT = 60
START_TIMEOUT = 20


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
        kwargs.setdefault("timeout", 10)
        kwargs.setdefault("verify", False)
        return requests.get(self.url + path, **kwargs)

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


class Installation:
    """A copy of the binary in its own directory, with its configuration file."""

    def __init__(self, root):
        self.root = root
        self.exe = root / "solbrane"
        shutil.copy2(BINARY, self.exe)
        self.port = free_port()
        self.services = []

    def write_config(self, values=None, raw=None):
        text = raw if raw is not None else json.dumps({"PortAPI": str(self.port), **(values or {})})
        (self.root / "solbrane.json").write_text(text)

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

    def start(self, *args, scheme="http", wait=True):
        """Runs the service body (verb `run` unless other arguments are given)."""
        process = subprocess.Popen(
            [str(self.exe), *(args or ("run",))],
            cwd=self.root,
            env=self.env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            text=True,
        )
        service = Service(process, self.port, scheme)
        self.services.append(service)
        if wait:
            wait_until_serving(service)
        return service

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


@pytest.fixture
def installation(tmp_path):
    inst = Installation(tmp_path)
    inst.write_config()
    yield inst
    inst.cleanup()
