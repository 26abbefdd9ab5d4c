"""The machine's metric series: their collection every minute and the two routes over them."""

import re
import sqlite3
import struct
import time

import pytest

from conftest import Installation, wait_for

NO_TOKEN = (401, '{"code":401,"message":"cookie token is empty"}')


def encoded(*names):
    return b"".join(struct.pack(">I", len(name)) + name.encode() for name in names)


def put_sample(installation, bucket, subbucket, key, value):
    """Writes one sample straight into store metrics, its nested bucket made when missing."""
    with sqlite3.connect(installation.root / "dbs" / "metrics.db", timeout=30) as db:
        db.execute("INSERT OR IGNORE INTO kv(parent, key, value) VALUES (?, ?, NULL)",
                   (encoded(), bucket.encode()))
        db.execute("INSERT OR IGNORE INTO kv(parent, key, value) VALUES (?, ?, NULL)",
                   (encoded(bucket), subbucket.encode()))
        db.execute("INSERT OR REPLACE INTO kv(parent, key, value) VALUES (?, ?, ?)",
                   (encoded(bucket, subbucket), key.encode(), value.encode()))


def samples(installation, bucket, subbucket):
    with sqlite3.connect(installation.root / "dbs" / "metrics.db", timeout=30) as db:
        rows = db.execute("SELECT key, value FROM kv WHERE parent = ? ORDER BY key",
                          (encoded(bucket, subbucket),)).fetchall()
    return [(bytes(k).decode(), bytes(v).decode() if v is not None else None) for k, v in rows]


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    inst = Installation(tmp_path_factory.mktemp("metrics"))
    inst.write_config()
    service = inst.start()
    service.installation = inst
    service.admin = {"Authorization": "Bearer " + service.login()}
    yield service
    service.stop()
    inst.cleanup()


def test_metrics_without_samples_are_zero_and_need_no_token(relay):
    answer = relay.get("/api/metrics")
    assert answer.status_code == 200
    assert answer.text == "{0.000000, 0.000000, 0.000000}"


def test_metrics_average_the_last_hour(relay):
    now = int(time.time()) * 1000
    put_sample(relay.installation, "cpu", "overall", str(now - 7_200_000), "90.000000")
    put_sample(relay.installation, "cpu", "overall", str(now - 120_000), "10.000000")
    put_sample(relay.installation, "cpu", "overall", str(now - 60_000), "20.000000")
    put_sample(relay.installation, "memory", "used_percent", str(now - 60_000), "57.00")
    put_sample(relay.installation, "loadavg", "load15", str(now - 60_000), "0.050000")
    assert relay.get("/api/metrics").text == "{15.000000, 57.000000, 0.050000}"


def test_graph_needs_a_token(relay):
    answer = relay.get("/api/reportSysMetricsGraph/1000/2000")
    assert (answer.status_code, answer.text) == NO_TOKEN


def test_graph_of_an_empty_window(relay):
    answer = relay.get("/api/reportSysMetricsGraph/1000/2000", headers=relay.admin)
    assert answer.status_code == 200
    assert answer.text == '{"cpu":[{"x":2000,"y":0}],"mem":[{"x":2000,"y":0}]}'


def test_graph_window_keeps_its_start_and_leaves_out_its_end(relay):
    put_sample(relay.installation, "cpu", "overall", "0000000060000", "5.000000")
    put_sample(relay.installation, "cpu", "overall", "0000000120000", "7.000000")
    put_sample(relay.installation, "cpu", "overall", "0000000180000", "9.000000")
    answer = relay.get("/api/reportSysMetricsGraph/60000/180000", headers=relay.admin)
    assert answer.text == ('{"cpu":[{"x":60000,"y":0},{"x":0000000060000,"y":5.000000},'
                           '{"x":0000000120000,"y":7.000000},{"x":180000,"y":0}],'
                           '"mem":[{"x":180000,"y":0}]}')


def test_the_collection_job_samples_every_group(installation, monkeypatch):
    monkeypatch.setenv("SOLBRANE_JOBS_DELAY", "0")
    # The jobs then run from the next whole 10 s, and again 10 s later (test aids).
    monkeypatch.setenv("SOLBRANE_JOBS_MINUTE", "10")
    installation.start()
    assert wait_for(lambda: samples(installation, "memory", "used_percent"), timeout=75), \
        installation.log_text()
    [(key, cpu)] = samples(installation, "cpu", "overall")
    assert re.fullmatch(r"\d{10}000", key)
    assert re.fullmatch(r"\d+\.\d{6}", cpu)
    for sub in ("load1", "load5", "load15"):
        assert [k for k, _ in samples(installation, "loadavg", sub)] == [key]
    [(_, total)] = samples(installation, "memory", "total_mb")
    assert int(total) > 0
    [(_, percent)] = samples(installation, "memory", "used_percent")
    assert re.fullmatch(r"\d+\.\d{2}", percent)
    with sqlite3.connect(installation.root / "dbs" / "metrics.db", timeout=30) as db:
        uptime = db.execute("SELECT key, value FROM kv WHERE parent = ?",
                            (encoded("uptime"),)).fetchall()
    assert len(uptime) == 1 and bytes(uptime[0][0]) == b"uptime"
    assert re.fullmatch(rb"\d+\.000000", bytes(uptime[0][1]))
    info = dict(samples(installation, "cpu", "cpuinfo"))
    assert set(info) == {"model_name", "cores", "threads_per_core", "frequency_ghz",
                         "cache_size_kb", "flags"}
    assert info["flags"].startswith("[") and info["flags"].endswith("]")
