#!/usr/bin/env python3
"""Memory and liveness under a flood of unfinished request headers, on loopback.

Starts the relay from BINARY in a temporary plain-HTTP installation, then opens CONNECTIONS
connections that each send HEADER_KB kilobytes of a request header that never ends (fields of
about 1 KB; the flood at nice 10), while another process times GET /ping, each on a new
connection, every 20 ms.
Prints the relay's resident memory before the flood, at its peak and after it, how the flooding
connections ended (still open, refused with a status, closed without an answer), and p50, p99
and max of /ping before, during and after the flood (until ten pings have been answered, 30 s
at most). Bounded: the flood is held HOLD seconds once every connection has sent its bytes or
been refused (DEADLINE seconds at most), then all its connections are closed.

    python3 bench/header_flood_bench.py [--binary build/src/solbrane] [--connections 2000]
        [--header-kb 1000] [--hold 10] [--deadline 90]
"""

import argparse
import multiprocessing
import os
import resource
import selectors
import socket
import time
from queue import Empty

from large_body_bench import percentiles, temporary_relay

PING = b"GET /ping HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
PING_EVERY = 0.02


def resident_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def ping_once(port):
    """Milliseconds from connecting to the end of a /ping answer; 10 s when it fails."""
    started = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(PING)
            answer = b""
            while chunk := sock.recv(4096):
                answer += chunk
        if not answer.startswith(b"HTTP/1.1 200 "):
            return 10_000.0
    except OSError:
        return 10_000.0
    return (time.perf_counter() - started) * 1000


def pinger(port, stop, samples):
    """A process of its own, so that the flood's loop never delays a ping."""
    while not stop.is_set():
        started = time.monotonic()
        samples.put((started, ping_once(port)))
        time.sleep(PING_EVERY)
    samples.put(None)


def flood_header(size):
    """A request header of `size` bytes that never ends: no empty line."""
    head = b"GET /ping HTTP/1.1\r\nHost: bench\r\n"
    fields = b"".join(b"X-Fill-%05d: %s\r\n" % (i, b"a" * 1000) for i in range(size // 1000 + 1))
    return memoryview(head + fields)[:size]


class Flood:
    """The flooding connections, driven by one selector loop."""

    def __init__(self, port, count, payload):
        self.payload = payload
        self.selector = selectors.DefaultSelector()
        self.sent = {}
        self.answers = {}
        self.closed = set()  # closed by the relay without an answer
        self.sockets = []
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.setblocking(False)
            self.sockets.append(sock)
            self.sent[sock] = 0
            self.selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def busy(self):
        return any(self.sent[s] < len(self.payload) for s in self.sockets
                   if s not in self.answers and s not in self.closed)

    def step(self, timeout):
        for key, mask in self.selector.select(timeout):
            sock = key.fileobj
            if mask & selectors.EVENT_READ:
                self.read(sock)
            elif mask & selectors.EVENT_WRITE:
                try:
                    self.sent[sock] += sock.send(self.payload[self.sent[sock]:][:65536])
                except BlockingIOError:
                    continue
                except OSError:
                    self.end(sock, None)
                    continue
                if self.sent[sock] == len(self.payload):
                    self.selector.modify(sock, selectors.EVENT_READ)

    def read(self, sock):
        try:
            data = sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.end(sock, None)
            return
        answer = self.answers.get(sock, b"") + data
        self.answers[sock] = answer
        if b"\r\n\r\n" in answer:
            self.end(sock, answer)  # the answer is in; nothing more to send

    def end(self, sock, answer):
        if answer is None and sock not in self.answers:
            self.closed.add(sock)
        self.selector.unregister(sock)

    def statuses(self):
        counts = {}
        for answer in self.answers.values():
            status = answer.split(b" ", 2)[1].decode() if b" " in answer else "?"
            counts[status] = counts.get(status, 0) + 1
        return counts

    def close(self):
        for sock in self.sockets:
            sock.close()
        self.selector.close()


def summary(label, latencies):
    if not latencies:
        return f"/ping {label}: no sample"
    return f"/ping {label}: {len(latencies)} pings, {percentiles(latencies)}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/src/solbrane")
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--header-kb", type=int, default=1000)
    parser.add_argument("--hold", type=float, default=10)
    parser.add_argument("--deadline", type=float, default=90)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, args.connections + 1024)  # the flood's descriptors, and the relay's
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))

    with temporary_relay(args.binary, "solbrane-flood-") as (_, port, process):
        stop = multiprocessing.Event()
        queue = multiprocessing.Queue()
        pings = []

        def collect():
            while True:
                try:
                    sample = queue.get_nowait()
                except Empty:
                    return
                if sample is not None:
                    pings.append(sample)

        ping_process = multiprocessing.Process(target=pinger, args=(port, stop, queue))
        ping_process.start()
        time.sleep(2)  # pings before the flood
        rss_before = resident_kb(process.pid)
        # Below the relay's and the pings' priority: the flood stands for other machines, and the
        # figures are to show the relay's own work, not the flood's share of the cores.
        os.nice(10)

        flood_started = time.monotonic()
        flood = Flood(port, args.connections, flood_header(args.header_kb * 1000))
        rss_peak = rss_before
        last_sample = 0.0
        sent_at = None
        deadline = flood_started + args.deadline
        while time.monotonic() < deadline:
            flood.step(0.01)
            now = time.monotonic()
            if now - last_sample >= 0.1:
                rss_peak = max(rss_peak, resident_kb(process.pid))
                collect()
                last_sample = now
            if sent_at is None and not flood.busy():
                sent_at = now
            if sent_at is not None and now - sent_at >= args.hold:
                break
        rss_peak = max(rss_peak, resident_kb(process.pid))
        held = args.connections - len(flood.answers) - len(flood.closed)
        flood_ended = time.monotonic()
        flood.close()
        # Pings after the flood: ten answered, 30 s at most.
        while time.monotonic() < flood_ended + 30:
            collect()
            if sum(1 for t, ms in pings if t >= flood_ended + 1 and ms < 10_000) >= 10:
                break
            time.sleep(0.1)
        rss_after = resident_kb(process.pid)
        hwm = resident_kb(process.pid, "VmHWM")
        stop.set()
        while (sample := queue.get(timeout=30)) is not None:
            pings.append(sample)
        ping_process.join()

    sent_mb = args.connections * args.header_kb / 1000
    print(f"flood: {args.connections} connections x {args.header_kb} kB of unfinished header "
          f"(at most {sent_mb:,.0f} MB), all sent or refused after "
          f"{(sent_at or flood_ended) - flood_started:.1f} s, held {args.hold:g} s more")
    print(f"connections: {held} still open, answered {flood.statuses()}, "
          f"{len(flood.closed)} closed without an answer")
    print(f"relay RSS: before {rss_before / 1024:,.1f} MB, highest sampled during the flood "
          f"{rss_peak / 1024:,.1f} MB, peak of the run (VmHWM) {hwm / 1024:,.1f} MB, after "
          f"{rss_after / 1024:,.1f} MB")
    print(summary("before", [ms for t, ms in pings if t < flood_started]))
    during = [(t, ms) for t, ms in pings if flood_started <= t < flood_ended]
    slowest = max(during, key=lambda sample: sample[1], default=None)
    print(summary("during", [ms for _, ms in during])
          + (f" (the slowest sent {slowest[0] - flood_started:.1f} s into the flood)"
             if slowest else ""))
    print(summary("after", [ms for t, ms in pings if t >= flood_ended + 1]))


if __name__ == "__main__":
    main()
