"""Results the store cannot keep: still answered, counted in error lines, the service running."""

import json
import re
import resource
import sqlite3
import struct

from conftest import wait_for

# The relay's files may not grow past this: the store's write-ahead log soon reaches it, the
# service log never does in this test.
FILE_SIZE_LIMIT = 1 << 20
RESULTS = 300
# "<n> lost, the first ...", "<n> more lost since ...", or one result: "<name> lost: ..."
COUNTED = re.compile(r"updateDATAnTTLKVs - (\d+) (?:more )?lost")


def lower_file_size_limit():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))


def stored_names(installation, prefix):
    parent = struct.pack(">I", 4) + b"data"
    with sqlite3.connect(f"file:{installation.root / 'dbs' / 'solbrane.db'}?mode=ro", uri=True,
                         timeout=30) as db:
        rows = db.execute("SELECT key FROM kv WHERE parent = ?", (parent,)).fetchall()
    return {bytes(key).decode() for (key,) in rows if bytes(key).decode().startswith(prefix)}


def lost_in_log(installation):
    """The results the log says were lost, and those lines."""
    lines = [line for line in installation.log_text().splitlines() if "updateDATAnTTLKVs - " in line]
    total = 0
    for line in lines:
        assert "level=error" in line and " lost" in line, line
        match = COUNTED.search(line)
        total += int(match.group(1)) if match else 1
    return total, lines


def test_results_past_the_file_size_limit_are_counted_as_lost(installation):
    # A write past the limit fails with EFBIG: the relay must report it, not die of SIGXFSZ.
    service = installation.start(preexec_fn=lower_file_size_limit)
    headers = {"Authorization": "Bearer " + service.login("/loginComponent")}
    padding = "x" * 8192  # each result takes a page of its own: the limit comes soon
    for i in range(RESULTS):
        body = json.dumps({"name": f"probe-{i}", "timestampEpoch": 1700000000000, "ttl": "3",
                           "status": "OK", "value": 1.5, "msg": padding})
        answer = service.post("/solbrane/data2solbrane", headers=headers, data=body)
        assert answer.status_code == 200, answer.text

    # Each result is either stored or counted as lost in the log, and some were lost.
    def accounted():
        lost, _ = lost_in_log(installation)
        return lost > 0 and lost + len(stored_names(installation, "probe-")) == RESULTS
    assert wait_for(accounted, timeout=30), (len(stored_names(installation, "probe-")),
                                             lost_in_log(installation))
    _, lines = lost_in_log(installation)
    assert "disk I/O error" in lines[0], lines[0]

    assert service.process.poll() is None
    assert service.get("/ping").status_code == 200
    assert service.stop() == 0
