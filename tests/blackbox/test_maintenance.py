"""Backups and re-initialisation on demand, also while results are posted and read."""

import json
import sqlite3
import struct
import threading
import time

import pytest

from conftest import (ORL_PASSWORD, answer_in_last_second, running_relay, store_value,
                      stored_value, wait_for)

NO_TOKEN = (401, '{"code":401,"message":"cookie token is empty"}')
NO_RIGHTS = (401, '{"code":401,"message":"You don\'t have the rights to perform this action"}')
EXPIRED = (200, '{"code":200,"message":"token expired"}')
TEXT = "text/plain; charset=utf-8"
JSON = "application/json; charset=utf-8"


def bearer(token):
    return {"Authorization": "Bearer " + token}


def answer_of(response):
    return response.status_code, response.text


def result(name, **extra):
    return json.dumps({"name": name, "last": "2023-11-14 09:05",
                       "timestampEpoch": int(time.time() * 1000), "status": "OK",
                       "location": "Lab", "value": 1.5, "ttl": "1000", **extra},
                      separators=(",", ":"))


def backups(installation):
    folder = installation.root / "dbs" / "backup"
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def metric_rows(installation):
    with sqlite3.connect(installation.root / "dbs" / "metrics.db", timeout=30) as db:
        return db.execute("SELECT parent, key, value FROM kv ORDER BY parent, key").fetchall()


def with_tokens(service):
    service.admin = bearer(service.login())
    service.viewer = bearer(service.login("/loginComponent", "adminORL", ORL_PASSWORD))
    return service


@pytest.fixture
def relay(tmp_path):
    with running_relay(tmp_path) as service:
        yield with_tokens(service)


ROUTES = {
    "backupDatabase": ("POST", "/backupDatabase", (200, '"Backup database done"'),
                       (200, '"Backup database done"'), None),
    "reinitDatabase": ("POST", "/reinitDatabase", (200, '"Reinitialized database done"'),
                       (200, '"Reinitialized database done"'), None),
    "backupKV": ("GET", "/api/backupKV", NO_RIGHTS,
                 (200, '{"code":200,"message":"KV store was successfully backup"}'), EXPIRED),
    "reinitKV": ("GET", "/api/reinitKV", NO_RIGHTS,
                 (200, '{"code":200,"message":"KV store reinitialized successfully"}'), EXPIRED),
}


@pytest.mark.parametrize("route", sorted(ROUTES))
def test_who_may_call_each_route(relay, route):
    method, path, viewer, admin, last_second = ROUTES[route]
    assert answer_of(relay.request(method, path)) == NO_TOKEN
    assert answer_of(relay.request(method, path, headers=relay.viewer)) == viewer
    answer = relay.request(method, path, headers=relay.admin)
    assert answer_of(answer) == admin
    assert answer.headers["Content-Type"] == (TEXT if path.startswith("/api/") else JSON)
    if last_second:
        late = answer_in_last_second(relay.installation,
                                     lambda token: relay.request(method, path,
                                                                 headers=bearer(token)))
        assert answer_of(late) == last_second
        handler = "apiBackupKV" if route == "backupKV" else "apiReinitKV"
        line = f"{handler} - [adminORL][viewer] You don't have the rights to perform this action"
        assert line in relay.installation.log_text()


def test_reinit_keeps_only_the_default_accounts_and_the_metrics(relay):
    assert relay.post("/solbrane/data2solbraneUrl", headers=relay.admin,
                      data=result("probe")).status_code == 200
    assert wait_for(lambda: stored_value(relay.installation, "data", "probe") is not None)
    added = {"name": "ann", "group": "viewer", "password": "pw-ann", "enabled": "true"}
    assert relay.post("/api/users", json=added, headers=relay.admin).ok
    ann = bearer(relay.login("/loginComponent", "ann", "pw-ann"))
    store_value(relay.installation, "loadavg", "2024-01-01T00:00:00Z", '{"load1":0.5}',
                store="metrics")
    metrics = metric_rows(relay.installation)
    key_before = stored_value(relay.installation, "setting", "key")

    answer = relay.get("/api/reinitKV", headers=relay.admin)
    assert answer.status_code == 200, answer.text
    listed = relay.get("/api/users", headers=relay.admin)
    assert [user["name"] for user in json.loads(listed.text)] == ["admin"]
    assert relay.get("/solbrane/data/allV", headers=relay.viewer).text == "[]"
    assert metric_rows(relay.installation) == metrics
    # The account is gone, and so is every token issued to it; the default ones still work.
    assert relay.get("/uptime", headers=ann).status_code == 401
    assert relay.get("/uptime", headers=relay.viewer).status_code == 200
    key_after = stored_value(relay.installation, "setting", "key")
    assert key_after.startswith("wrapped:") and key_after != key_before
    log = relay.installation.log_text()
    assert "apiReinitKV - start reinit KV stores" in log
    for bucket in ("data", "jwt", "setting", "ttl", "user"):
        assert f"apiReinitKV - recreated bucket name: {bucket}" in log


def test_settings_pushed_after_a_reinit_open_with_the_new_key_after_a_restart(installation):
    service = with_tokens(installation.start())
    try:
        assert answer_of(service.post("/reinitDatabase", headers=service.viewer)) == (
            200, '"Reinitialized database done"')
        pushed = json.dumps({"name": "after-reinit", "description": "pushed after"})
        assert service.post("/setsetting", data=pushed, headers=service.viewer).ok
    finally:
        assert service.stop() == 0
    service = with_tokens(installation.start())
    try:
        read = service.get("/api/setting", headers=service.admin)
        assert (read.status_code, read.text) == (200, pushed)
        assert "could not decrypt" not in installation.log_text()
    finally:
        service.stop()


def test_two_backups_in_one_second_make_one_file(relay):
    for _ in range(5):
        second = int(time.time())
        first = relay.get("/api/backupKV", headers=relay.admin)
        again = relay.post("/backupDatabase", headers=relay.viewer)
        if int(time.time()) == second:
            break
    assert first.status_code == again.status_code == 200
    name = time.strftime("solbrane_%Y-%m-%d_%H%M%S.db", time.localtime(second))
    assert name in backups(relay.installation)
    copy = relay.installation.root / "dbs" / "backup" / name
    with sqlite3.connect(copy) as db:  # a store file of its own, holding the accounts
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert db.execute("SELECT count(*) FROM kv").fetchone()[0] > 0
    assert oct(copy.stat().st_mode & 0o777) == "0o655"


def test_a_start_removes_the_partial_backup_a_killed_relay_left(installation):
    service = with_tokens(installation.start())
    try:
        assert service.get("/api/backupKV", headers=service.admin).status_code == 200
    finally:
        service.process.kill()  # SIGKILL, as if it came during a copy
        service.process.communicate()
    folder = installation.root / "dbs" / "backup"
    [backup] = backups(installation)
    content = (folder / backup).read_bytes()
    # What the killed process would have left: the copy in progress and its journal.
    left = [f"solbrane_2024-05-01_140700.db.partial-{service.process.pid}-1",
            f"solbrane_2024-05-01_140700.db.partial-{service.process.pid}-1-journal"]
    for name in left:
        (folder / name).write_bytes(b"cut short")
    (folder / "notes.partial-1-1").write_text("not a backup copy")

    service = installation.start()
    try:
        assert backups(installation) == sorted([backup, "notes.partial-1-1"])
        assert (folder / backup).read_bytes() == content
        log = installation.log_text()
        for name in left:
            assert f"removeStalePartialBackups - removed partial backup {folder / name}" in log
    finally:
        service.stop()


def test_a_missing_store_file_fails_the_backup(relay):
    (relay.installation.root / "dbs" / "solbrane.db").unlink()
    answer = relay.get("/api/backupKV", headers=relay.admin)
    assert answer_of(answer) == (400, '{"code":500,"message":"Could not backup KV store"}')
    assert answer_of(relay.post("/backupDatabase", headers=relay.viewer)) == (
        500, "Could not find 'solbrane'")
    assert wait_for(lambda: "apiBackupKV - Could not backup KV store with error Could not find "
                            "'solbrane'" in relay.installation.log_text())


def test_reinit_under_load_loses_nothing_silently_and_corrupts_nothing(relay):
    """Posts and reads run while the store is re-initialised three times."""
    stop = threading.Event()
    answered = {}  # name -> (body, time the answer came)
    read_statuses = []
    errors = []

    def post(worker):
        session_headers = dict(relay.admin)
        n = 0
        while not stop.is_set():
            name = f"load-{worker}-{n}"
            body = result(name, msg="x" * 200)
            try:
                answer = relay.post("/solbrane/data2solbraneUrl", headers=session_headers,
                                    data=body, timeout=20)
            except Exception as exc:  # noqa: BLE001 - any failure of the relay counts
                errors.append(repr(exc))
                return
            if answer.status_code == 200:
                answered[name] = (body, time.monotonic())
            n += 1

    def read():
        while not stop.is_set():
            try:
                answer = relay.get("/solbrane/data/allV", headers=relay.viewer, timeout=20)
            except Exception as exc:  # noqa: BLE001
                errors.append(repr(exc))
                return
            read_statuses.append(answer.status_code)
            if answer.status_code == 200:
                json.loads(answer.text)  # whole JSON, never a torn read

    threads = [threading.Thread(target=post, args=(i,)) for i in range(4)]
    threads += [threading.Thread(target=read) for _ in range(2)]
    for thread in threads:
        thread.start()
    try:
        reinits = []
        for _ in range(3):
            time.sleep(0.7)
            answer = relay.get("/api/reinitKV", headers=relay.admin, timeout=30)
            reinits.append((answer.status_code, answer.text, time.monotonic()))
        time.sleep(0.7)
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=30)
    assert errors == []
    assert [r[:2] for r in reinits] == [
        (200, '{"code":200,"message":"KV store reinitialized successfully"}')] * 3
    assert set(read_statuses) <= {200, 500} and read_statuses.count(200) > 0
    assert relay.get("/ping").status_code == 200

    # Answered after the last re-initialisation: stored whole.
    last = reinits[-1][2]
    late = {name: body for name, (body, at) in answered.items() if at > last + 0.2}
    assert late
    for name, body in late.items():
        assert wait_for(lambda: stored_value(relay.installation, "data", name) == body), name
    # Nothing stored is half a result, and the store file is sound.
    with sqlite3.connect(relay.installation.root / "dbs" / "solbrane.db", timeout=30) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        parent = struct.pack(">I", 4) + b"data"
        for key, value in db.execute("SELECT key, value FROM kv WHERE parent = ?", (parent,)):
            assert answered[key.decode()][0] == value.decode()
