#!/usr/bin/env python3
"""Time of the metric routes over a long series, seeking to the window against walking it whole.

Starts the relay from BINARY in a temporary installation whose store `metrics` holds DAYS days
of one-minute samples in cpu/overall and memory/used_percent (13-digit keys, as the collection
writes them), asks REQUESTS times for the graph of the last hour and for /api/metrics, then
adds one key off the layout ("+0", sorted first), which makes both routes walk each series from
its first key, and asks again. Prints the median time of each request and the ratio of the whole
walk to the seek, then stops the relay and removes the installation. Bounded: REQUESTS requests
per case, each with a 30 s time-out.

    python3 bench/metrics_graph_bench.py [--binary build/src/solbrane] [--days 14] [--requests 40]
"""

import argparse
import http.client
import sqlite3
import statistics
import struct
import time

from large_body_bench import login, temporary_relay


def encoded(*names):
    return b"".join(struct.pack(">I", len(name)) + name.encode() for name in names)


def seed(root, days, now):
    with sqlite3.connect(root / "dbs" / "metrics.db", timeout=30) as db:
        for bucket, sub, value in (("cpu", "overall", "12.345678"),
                                   ("memory", "used_percent", "57.00")):
            db.execute("INSERT OR IGNORE INTO kv(parent, key, value) VALUES (?, ?, NULL)",
                       (encoded(), bucket.encode()))
            db.execute("INSERT OR IGNORE INTO kv(parent, key, value) VALUES (?, ?, NULL)",
                       (encoded(bucket), sub.encode()))
            db.executemany("INSERT OR REPLACE INTO kv(parent, key, value) VALUES (?, ?, ?)",
                           ((encoded(bucket, sub), str(now - i * 60_000).encode(), value.encode())
                            for i in range(days * 1440)))


def off_layout(root):
    with sqlite3.connect(root / "dbs" / "metrics.db", timeout=30) as db:
        for bucket, sub in (("cpu", "overall"), ("memory", "used_percent")):
            db.execute("INSERT OR REPLACE INTO kv(parent, key, value) VALUES (?, ?, ?)",
                       (encoded(bucket, sub), b"+0", b"1"))


def median_time(port, path, headers, requests):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    times = []
    for _ in range(requests):
        start = time.perf_counter()
        connection.request("GET", path, headers=headers)
        answer = connection.getresponse()
        answer.read()
        times.append(time.perf_counter() - start)
        if answer.status != 200:
            raise SystemExit(f"{path} answered {answer.status}")
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/src/solbrane")
    parser.add_argument("--days", type=int, default=14)
    parser.add_argument("--requests", type=int, default=40)
    args = parser.parse_args()
    now = int(time.time()) * 1000
    with temporary_relay(args.binary, "metrics-bench-") as (root, port, _):
        headers = {"Authorization": "Bearer " + login(port)}
        seed(root, args.days, now)
        graph = f"/api/reportSysMetricsGraph/{now - 3_600_000}/{now + 1}"
        cases = {"graph": graph, "metrics": "/api/metrics"}
        seek = {name: median_time(port, path, headers, args.requests)
                for name, path in cases.items()}
        off_layout(root)
        whole = {name: median_time(port, path, headers, args.requests)
                 for name, path in cases.items()}
    print(f"{args.days} days of samples per series, median of {args.requests} requests")
    for name in cases:
        print(f"{name:8} seek {seek[name] * 1000:8.2f} ms   whole walk {whole[name] * 1000:8.2f} ms"
              f"   ratio {whole[name] / seek[name]:6.1f}")


if __name__ == "__main__":
    main()
