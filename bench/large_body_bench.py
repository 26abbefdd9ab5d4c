#!/usr/bin/env python3
"""Small-result latency while large results are in flight, on loopback.

Starts the relay from BINARY in a temporary plain-HTTP installation, then measures the latency
of small posts (about 300 bytes, one keep-alive connection, one after another) to
POST /solbrane/data2solbraneUrl: first alone, then while LARGE clients post results of LARGE_MIB
MiB each, over and over, for DURATION seconds. Prints p50, p99 and max of both runs, stops the
relay and removes the installation. Everything is bounded: the run ends after DURATION seconds
(plus the large posts still in flight).

    python3 bench/large_body_bench.py [--binary build/src/solbrane] [--large 16]
        [--large-mib 4] [--duration 10]
"""

import argparse
import contextlib
import http.client
import json
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import multiprocessing
import time

ROUTE = "/solbrane/data2solbraneUrl"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def result(name, msg_bytes):
    return json.dumps({"name": name, "last": "2023-11-14 09:05", "timestampEpoch": 1700000000000,
                       "status": "OK", "location": "Bench", "value": 1.5, "ttl": "3",
                       "msg": "x" * msg_bytes}).encode()


def start(binary, root, port):
    shutil.copy2(binary, root / "solbrane")
    (root / "solbrane.json").write_text(json.dumps(
        {"PortAPI": str(port), "adminPassword": "bench-admin", "adminORLPassword": "bench-orl"}))
    env = {**os.environ, "SOLBRANE_SERVICE_BACKEND": "builtin"}
    process = subprocess.Popen([str(root / "solbrane"), "run"], cwd=root, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            connection.request("GET", "/ping")
            if connection.getresponse().status == 200:
                return process
        except OSError:
            time.sleep(0.1)
    process.kill()
    raise SystemExit("the relay did not answer")


@contextlib.contextmanager
def temporary_relay(binary, prefix):
    """A relay in a fresh temporary installation; yields (root, port, process), then stops it
    and removes the installation."""
    root = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    port = free_port()
    process = start(pathlib.Path(binary).resolve(), root, port)
    try:
        yield root, port, process
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
        shutil.rmtree(root, ignore_errors=True)


def login(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", "/loginComponent",
                       json.dumps({"username": "admin", "password": "bench-admin"}),
                       {"Content-Type": "application/json"})
    return json.loads(connection.getresponse().read())["token"]


def post(connection, headers, body):
    connection.request("POST", ROUTE, body, headers)
    answer = connection.getresponse()
    answer.read()
    if answer.status != 200:
        raise SystemExit(f"POST answered {answer.status}")


def small_latencies(port, headers, seconds, stop):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    latencies = []
    deadline = time.monotonic() + seconds
    n = 0
    while time.monotonic() < deadline and not stop.is_set():
        body = result(f"small-{n}", 100)
        n += 1
        started = time.perf_counter()
        post(connection, headers, body)
        latencies.append((time.perf_counter() - started) * 1000)
        time.sleep(0.01)  # a probe, not a load generator
    return latencies


def large_poster(port, headers, mib, stop, counts, errors):
    """A process of its own, so that the clients' interpreter lock never times the small posts."""
    # Below the relay's priority: in service the large clients are other machines, and the
    # figures are to show the relay's own scheduling, not the clients' share of the cores.
    os.nice(10)
    body = result("large", int(mib * (1 << 20)))
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        while not stop.is_set():
            post(connection, headers, body)
            with counts.get_lock():
                counts.value += 1
    except (OSError, SystemExit):
        with errors.get_lock():
            errors.value += 1


def percentiles(latencies):
    """p50, p99 and max of `latencies` (milliseconds), as text."""
    ordered = sorted(latencies)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return f"p50 {statistics.median(ordered):.2f} ms, p99 {p99:.2f} ms, max {ordered[-1]:.2f} ms"


def summary(label, latencies):
    print(f"{label}: {len(latencies)} small posts, {percentiles(latencies)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/src/solbrane")
    parser.add_argument("--large", type=int, default=16)
    parser.add_argument("--large-mib", type=float, default=4)
    parser.add_argument("--duration", type=float, default=10)
    args = parser.parse_args()

    with temporary_relay(args.binary, "solbrane-large-") as (_, port, _process):
        headers = {"Authorization": f"Bearer {login(port)}", "Content-Type": "application/json"}
        stop = multiprocessing.Event()
        summary("alone", small_latencies(port, headers, min(args.duration, 5), stop))

        counts, errors = multiprocessing.Value("i", 0), multiprocessing.Value("i", 0)
        posters = [multiprocessing.Process(
            target=large_poster, args=(port, headers, args.large_mib, stop, counts, errors))
                   for _ in range(args.large)]
        for poster in posters:
            poster.start()
        time.sleep(0.5)  # the large posts under way
        latencies = small_latencies(port, headers, args.duration, stop)
        stop.set()
        for poster in posters:
            poster.join()
        summary(f"with {args.large} x {args.large_mib} MiB in flight", latencies)
        print(f"large posts answered: {counts.value}; posters failed: {errors.value}")

if __name__ == "__main__":
    main()
