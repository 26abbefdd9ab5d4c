#!/usr/bin/env python3
"""Time of one log-in, and whether a failure tells a known user from an unknown one.

Starts the relay from BINARY in a temporary plain-HTTP installation and posts ROUNDS log-ins
of each kind to /login, one after another on fresh connections: the right password of `admin`,
a wrong password of `admin`, and a user that does not exist. Failures come from ever new
loopback addresses (127.0.0.2, 127.0.0.3, ...) so that the relay's per-address slowing of
failed log-ins does not mix in. Prints the median and p90 of each kind in milliseconds and the
ratio unknown/known of the failures (1.0: the two cannot be told apart by time). Bounded:
3 x ROUNDS requests, then the relay is stopped and the installation removed.

    python3 bench/login_bench.py [--binary build/src/solbrane] [--rounds 40]
"""

import argparse
import http.client
import json
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from large_body_bench import temporary_relay  # noqa: E402


def login(port, username, password, source):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                            source_address=(source, 0))
    body = json.dumps({"username": username, "password": password})
    started = time.perf_counter()
    connection.request("POST", "/login", body, {"Content-Type": "application/json"})
    answer = connection.getresponse()
    answer.read()
    elapsed = (time.perf_counter() - started) * 1000
    connection.close()
    return answer.status, elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/src/solbrane")
    parser.add_argument("--rounds", type=int, default=40)
    args = parser.parse_args()

    with temporary_relay(args.binary, "login-bench-") as (_, port, _process):
        sources = (f"127.0.{n // 250}.{n % 250 + 2}" for n in range(100000))
        kinds = {"known, right password": ("admin", "bench-admin", 200),
                 "known, wrong password": ("admin", "not-it", 401),
                 "unknown user": ("nobody-here", "not-it", 401)}
        times = {kind: [] for kind in kinds}
        for _ in range(args.rounds):
            for kind, (user, password, expected) in kinds.items():
                status, elapsed = login(port, user, password,
                                        "127.0.0.1" if expected == 200 else next(sources))
                if status != expected:
                    raise SystemExit(f"{kind}: status {status}, expected {expected}")
                times[kind].append(elapsed)
        for kind, values in times.items():
            values.sort()
            print(f"{kind:24} median {statistics.median(values):8.2f} ms"
                  f"   p90 {values[int(len(values) * 0.9)]:8.2f} ms")
        ratio = (statistics.median(times["unknown user"]) /
                 statistics.median(times["known, wrong password"]))
        print(f"unknown/known failure time ratio {ratio:.2f}")


if __name__ == "__main__":
    main()
