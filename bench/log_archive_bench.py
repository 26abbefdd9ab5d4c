#!/usr/bin/env python3
"""Memory and time of GET /serverlogfiles/:filename over a large log folder, on loopback.

Starts the relay from BINARY in a temporary plain-HTTP installation whose log/ holds FILES
log-like text files of MIB MiB each and one file of RANDOM_MIB MiB of random bytes (as a
gzip-compressed rotated copy is: it does not shrink). Asks for the archive REQUESTS times, one
after another, and prints the archive size, the relay's resident memory (VmRSS before, VmHWM
after) and the median time of a request beside the median time zlib takes to deflate the same
bytes in this process (the floor of any zip writer at the same level), then stops the relay and
removes the installation. Bounded: REQUESTS requests, each with a 120 s time-out.

    python3 bench/log_archive_bench.py [--binary build/src/solbrane] [--files 6] [--mib 10]
        [--random-mib 5] [--requests 5]
"""

import argparse
import http.client
import os
import pathlib
import statistics
import time
import zlib

from large_body_bench import login, temporary_relay


def log_text(mib, seed):
    line = 'time="2024-03-01T10:15:{:02}Z" level=info msg="data2solbraneUrl - [probe-{}] stored ' \
           'result {} in {}ms"\n'
    out, n = [], 0
    size = 0
    while size < mib << 20:
        text = line.format(n % 60, (n * 7 + seed) % 113, n, n % 997)
        out.append(text)
        size += len(text)
        n += 1
    return "".join(out).encode()


def memory(pid):
    fields = {}
    for row in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = row.partition(":")
        fields[key] = value.strip()
    return fields["VmRSS"], fields["VmHWM"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/src/solbrane")
    parser.add_argument("--files", type=int, default=6)
    parser.add_argument("--mib", type=int, default=10)
    parser.add_argument("--random-mib", type=int, default=5)
    parser.add_argument("--requests", type=int, default=5)
    args = parser.parse_args()

    with temporary_relay(args.binary, "solbrane-logzip-") as (root, port, process):
        contents = [log_text(args.mib, i) for i in range(args.files)]
        for i, content in enumerate(contents):
            (root / "log" / f"solbrane-2024-03-0{i + 1}T09-15-00.000.log").write_bytes(content)
        noise = os.urandom(args.random_mib << 20)
        (root / "log" / "solbrane-2024-02-01T09-15-00.000.log.gz").write_bytes(noise)
        folder_bytes = sum(p.stat().st_size for p in (root / "log").rglob("*") if p.is_file())

        headers = {"Authorization": "Bearer " + login(port)}
        rss_before, _ = memory(process.pid)

        times, size = [], 0
        for _ in range(args.requests):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            started = time.perf_counter()
            connection.request("GET", "/serverlogfiles/logs.zip", headers=headers)
            answer = connection.getresponse()
            body = answer.read()
            times.append(time.perf_counter() - started)
            connection.close()
            if answer.status != 200:
                raise SystemExit(f"the archive answered {answer.status}")
            size = len(body)
        rss_after, hwm_after = memory(process.pid)

        deflate_times = []
        for _ in range(args.requests):
            started = time.perf_counter()
            for content in [*contents, noise]:
                compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
                compressor.compress(content)
                compressor.flush()
            deflate_times.append(time.perf_counter() - started)

        relay, floor = statistics.median(times), statistics.median(deflate_times)
        print(f"log folder {folder_bytes / (1 << 20):.1f} MiB, archive {size / (1 << 20):.1f} MiB")
        print(f"relay VmRSS before {rss_before}, after {rss_after}, peak (VmHWM) {hwm_after}")
        print(f"request median {relay * 1000:.0f} ms, zlib deflate of the same bytes "
              f"{floor * 1000:.0f} ms, ratio {relay / floor:.2f}")

if __name__ == "__main__":
    main()
