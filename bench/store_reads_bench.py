#!/usr/bin/env python3
"""The relay's memory and /ping latency under heavy store reads, on loopback.

Starts the relay from BINARY in a temporary plain-HTTP installation and runs two scenarios, each
on a relay of its own:

  some  SOME_CLIENTS clients at once each ask GET /v1/db/solbrane/bucket/data/some with a JSON
        array of SOME_KEYS keys as body (15 M keys, 57 MB, in the report that prompted it;
        scaled down by default);
  allv  ALLV_CLIENTS clients at once each ask GET /solbrane/data/allV once, over a bucket of
        ALLV_RESULTS results of ALLV_KIB KiB (about 20 MiB by default), reading every answer
        whole.

During each, the relay's resident size is sampled every 10 ms and /ping is asked every 20 ms on a
connection of its own. Prints per scenario: the answers by status, the slowest request, the
relay's resident size before and at its peak, and /ping's p50, p99 and max. The clients are
processes of their own, so the interpreter lock never times /ping. Bounded: every request has a
time-out (REQUEST_TIMEOUT), and each scenario ends when its clients have.

    python3 bench/store_reads_bench.py [--binary build/src/solbrane] [--scenarios some,allv]
        [--some-keys 3000000] [--some-clients 4] [--allv-results 2000] [--allv-kib 10]
        [--allv-clients 50]
"""

import argparse
import http.client
import json
import multiprocessing
import statistics
import threading
import time

from large_body_bench import free_port, login, temporary_relay  # noqa: F401 (free_port)

REQUEST_TIMEOUT = 300


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Watch:
    """Samples the relay's resident size and /ping's latency until stopped."""

    def __init__(self, pid, port):
        self.pid, self.port = pid, port
        self.peak = self.before = rss_kib(pid)
        self.pings = []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.sample), threading.Thread(target=self.ping)]

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        for thread in self.threads:
            thread.join()

    def sample(self):
        while not self.stopping.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.01)

    def ping(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        while not self.stopping.is_set():
            started = time.perf_counter()
            connection.request("GET", "/ping")
            connection.getresponse().read()
            self.pings.append((time.perf_counter() - started) * 1000)
            time.sleep(0.02)

    def report(self):
        ordered = sorted(self.pings)
        p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
        print(f"  relay resident size: {self.before / 1024:.0f} MiB before, "
              f"{self.peak / 1024:.0f} MiB at its peak")
        print(f"  /ping ({len(ordered)} asked): p50 {statistics.median(ordered):.1f} ms, "
              f"p99 {p99:.1f} ms, max {ordered[-1]:.1f} ms")


def ask(port, token, target, body):
    """One request; (status, seconds). The answer is read in pieces and dropped."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
    started = time.perf_counter()
    try:
        connection.request("GET", target, body, {"Authorization": "Bearer " + token})
        answer = connection.getresponse()
        while answer.read(1 << 20):
            pass
        return answer.status, time.perf_counter() - started
    except OSError as failure:
        return f"failed ({type(failure).__name__})", time.perf_counter() - started


def ask_one(args):
    return ask(*args)


def run(port, pid, token, target, body, clients):
    with Watch(pid, port) as watch:
        time.sleep(0.3)  # a few quiet samples first
        with multiprocessing.Pool(clients) as pool:
            outcomes = pool.map(ask_one, [(port, token, target, body)] * clients)
        time.sleep(0.3)
    counts = {}
    for status, _ in outcomes:
        counts[status] = counts.get(status, 0) + 1
    print(f"  answers: {dict(sorted(counts.items(), key=str))}; "
          f"slowest request {max(seconds for _, seconds in outcomes):.1f} s")
    watch.report()


def post_results(port, token, count, kib):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    for i in range(count):
        body = json.dumps({"name": f"check-{i:05d}", "last": "2026-12-15 10:00",
                           "timestampEpoch": 1765792800000, "status": "OK", "location": "Bench",
                           "value": 1.5, "ttl": "100000", "msg": "x" * (kib * 1024 - 150)})
        connection.request("POST", "/solbrane/data2solbraneUrl", body, headers)
        answer = connection.getresponse()
        answer.read()
        if answer.status != 200:
            raise SystemExit(f"post {i}: {answer.status}")
    # The store writes after answering: wait until every result is there.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        connection.request("GET", "/solbrane/data/allK", headers=headers)
        keys = json.loads(connection.getresponse().read()) or []
        if len(keys) >= count:
            return
        time.sleep(0.2)
    raise SystemExit("not every result was stored")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/src/solbrane")
    parser.add_argument("--scenarios", default="some,allv")
    parser.add_argument("--some-keys", type=int, default=3_000_000)
    parser.add_argument("--some-clients", type=int, default=4)
    parser.add_argument("--allv-results", type=int, default=2000)
    parser.add_argument("--allv-kib", type=int, default=10)
    parser.add_argument("--allv-clients", type=int, default=50)
    args = parser.parse_args()
    scenarios = args.scenarios.split(",")

    if "some" in scenarios:
        body = json.dumps([f"key-{i}" for i in range(args.some_keys)]).encode()
        print(f"some: {args.some_clients} clients at once, {args.some_keys} keys "
              f"({len(body) / 1e6:.1f} MB) each")
        with temporary_relay(args.binary, "solbrane-reads-") as (_, port, process):
            run(port, process.pid, login(port), "/v1/db/solbrane/bucket/data/some", body,
                args.some_clients)

    if "allv" in scenarios:
        print(f"allv: {args.allv_clients} clients at once, {args.allv_results} results of "
              f"{args.allv_kib} KiB ({args.allv_results * args.allv_kib / 1024:.1f} MiB)")
        with temporary_relay(args.binary, "solbrane-reads-") as (_, port, process):
            token = login(port)
            post_results(port, token, args.allv_results, args.allv_kib)
            run(port, process.pid, token, "/solbrane/data/allV", None, args.allv_clients)


if __name__ == "__main__":
    main()
