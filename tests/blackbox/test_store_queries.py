"""The store query routes: who may call them, what they answer, and the UTF-8 of allV."""

import json
import os
import socket
import sqlite3
import struct
import time

import pytest

from conftest import Installation, sign_token, stored_bytes, wait_for

NO_TOKEN = (401, '{"code":401,"message":"cookie token is empty"}')
NO_RIGHTS = (401, '{"code":401,"message":"You don\'t have the rights to perform this action"}')
JSON = "application/json; charset=utf-8"
TEXT = "text/plain; charset=utf-8"


def result(name, **extra):
    """A URL result as a probe posts it, living long enough for any test."""
    return json.dumps({"name": name, "last": "2023-11-14 09:05",
                       "timestampEpoch": int(time.time() * 1000), "status": "OK",
                       "location": "Lab", "value": 1.5, "ttl": "1000", **extra},
                      separators=(",", ":"))


def post_results(service, headers, *bodies):
    """Posts each body to the URL route and waits until the store holds it."""
    for body in bodies:
        raw = body if isinstance(body, bytes) else body.encode()
        answer = service.post("/solbrane/data2solbraneUrl", headers=headers, data=raw)
        assert answer.status_code == 200, answer.text
        name = json.loads(raw.decode("latin-1"))["name"]
        assert wait_for(lambda: stored_bytes(service.installation, "data", name) == raw), name


def viewer_token(installation):
    now = int(time.time())
    return sign_token(installation, {"id": "adminORL", "group": "viewer", "orig_iat": now,
                                     "exp": now + 600})


def started(installation):
    service = installation.start()
    service.installation = installation
    service.admin = {"Authorization": "Bearer " + service.login()}
    service.viewer = {"Authorization": "Bearer " + viewer_token(installation)}
    return service


R1 = result("probe-1", msg="first")
R2 = result("probe-2", msg="second")


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    inst = Installation(tmp_path_factory.mktemp("relay"))
    inst.write_config()
    service = started(inst)
    post_results(service, service.admin, R2, R1)
    yield service
    service.stop()
    inst.cleanup()


@pytest.fixture
def fresh(installation):
    service = started(installation)
    yield service
    service.stop()


def js(text):
    return json.dumps(text)


PATTERN = json.dumps({"pattern": "second"})
ALL_V = (200, TEXT, f"[{R1},{R2}]")
# route, body sent with the GET, answer to a valid token (status, content type, body)
ROUTES = {
    "some": ("/v1/db/solbrane/bucket/data/some?keys=probe-2,none", None,
             (200, JSON, "{" + js("probe-2") + ":" + js(R2) + "}")),
    "all": ("/v1/db/solbrane/bucket/data/all", None, (200, JSON, js(f"[{R1},{R2}]"))),
    "allVPattern": ("/solbrane/data/allVPattern", PATTERN, (200, JSON, f"[{js(R2)}]")),
    "allK": ("/solbrane/data/allK", None, (200, JSON, '["probe-1","probe-2"]')),
    "allV": ("/solbrane/data/allV", None, ALL_V),
    "allKV": ("/solbrane/data/allKV", None, (200, JSON, js(f"[probe-1:{R1},probe-2:{R2}]"))),
    "key": ("/v1/db/solbrane/bucket/data/key/probe-1", None, (200, JSON, js(R1))),
    "api-allKeys": ("/api/allKeys", None, (200, TEXT, '["probe-1","probe-2"]')),
    "api-allValues": ("/api/allValues", None, ALL_V),
}
ADMIN_ONLY = {"api-allKeys", "api-allValues"}


@pytest.mark.parametrize("who", ["none", "viewer", "admin"])
@pytest.mark.parametrize("route", ROUTES)
def test_who_may_call_each_route_and_what_it_answers(relay, route, who):
    path, body, answer = ROUTES[route]
    headers = {"none": {}, "viewer": relay.viewer, "admin": relay.admin}[who]
    got = relay.get(path, headers=headers, data=body)
    if who == "none":
        assert (got.status_code, got.text) == NO_TOKEN
    elif who == "viewer" and route in ADMIN_ONLY:
        assert (got.status_code, got.text) == NO_RIGHTS
        assert got.headers["Content-Type"] == TEXT
    else:
        assert (got.status_code, got.headers["Content-Type"], got.text) == answer


def test_a_refusal_is_logged_with_the_user_and_group(relay):
    assert relay.get("/api/allKeys", headers=relay.viewer).status_code == 401
    assert relay.get("/api/allValues", headers=relay.viewer).status_code == 401
    log = relay.installation.log_text()
    for name in ("apiAllKeys", "apiAllValues"):
        assert (f'{name} - [adminORL][viewer] You don\'t have the rights to perform this action'
                in log)


def test_a_missing_bucket_gives_null_keys_and_no_values(relay):
    keys = relay.get("/solbrane/nothing/allK", headers=relay.viewer)
    assert (keys.status_code, keys.headers["Content-Type"], keys.text) == (200, JSON, "null")
    values = relay.get("/solbrane/nothing/allV", headers=relay.viewer)
    assert (values.status_code, values.headers["Content-Type"], values.text) == (200, TEXT, "[]")
    for path, text in [("/solbrane/nothing/allKV", '"[]"'), ("/v1/db/solbrane/bucket/nothing/all",
                                                              '"[]"')]:
        got = relay.get(path, headers=relay.viewer)
        assert (got.status_code, got.text) == (200, text)
    pattern = relay.get("/solbrane/nothing/allVPattern", headers=relay.viewer, data=PATTERN)
    assert (pattern.status_code, pattern.text) == (200, "[]")


def test_some_takes_the_keys_from_the_query_or_a_json_array_body(relay):
    by_query = relay.get("/v1/db/solbrane/bucket/data/some?keys=probe-1,probe-2",
                         headers=relay.viewer)
    assert (by_query.status_code, by_query.headers["Content-Type"]) == (200, JSON)
    assert by_query.json() == {"probe-1": R1, "probe-2": R2}
    by_body = relay.get("/v1/db/solbrane/bucket/data/some?keys=probe-2", headers=relay.viewer,
                        data='["probe-1"]')
    assert by_body.json() == {"probe-1": R1}
    found_none = relay.get("/v1/db/solbrane/bucket/data/some?keys=a,b", headers=relay.viewer)
    assert (found_none.status_code, found_none.text) == (200, "{}")


@pytest.mark.parametrize("path, body", [
    ("/v1/db/solbrane/bucket/data/some", None),
    ("/v1/db/solbrane/bucket/data/some?keys=", None),
    ("/v1/db/solbrane/bucket/data/some", "[]"),
])
def test_some_without_keys_is_a_bad_request(relay, path, body):
    got = relay.get(path, headers=relay.viewer, data=body)
    assert (got.status_code, got.headers["Content-Type"], got.text) == \
        (400, TEXT, "Must provide keys")


@pytest.mark.parametrize("path", ["/v1/db/solbrane/bucket/nothing/some?keys=probe-1",
                                  "/v1/db/solbrane/bucket/nothing/key/probe-1"])
def test_a_missing_bucket_is_a_server_error_for_some_and_one_key(relay, path):
    got = relay.get(path, headers=relay.viewer)
    assert (got.status_code, got.headers["Content-Type"], got.text) == \
        (500, TEXT, "Bucket does not exist")


def test_a_missing_key_is_the_empty_string(relay):
    got = relay.get("/v1/db/solbrane/bucket/data/key/none", headers=relay.viewer)
    assert (got.status_code, got.text) == (200, '""')


INVALID_NAME = ("Invalid store name: use 1 to 128 letters, digits, '_', '-' or '.', "
                "not starting with '.'")


def store_files(installation):
    return sorted(p.name for p in (installation.root / "dbs").iterdir())


# A NUL cut the name short (dbs/metrics, or the live log of store solbrane opened as a store);
# the others hold a character outside the name rule or start with a dot.
@pytest.mark.parametrize("name", ["a:b", "a%5Cb", "metrics%00", "solbrane.db-wal%00", "a%00b",
                                  ".hidden", "%2E%2E", "a%20b", "caf%C3%A9", "n" * 129])
def test_an_invalid_store_name_is_a_bad_request_and_opens_nothing(relay, name):
    before = store_files(relay.installation)
    for route in ("all", "some?keys=k", "key/k"):
        got = relay.get(f"/v1/db/{name}/bucket/data/{route}", headers=relay.viewer)
        assert (got.status_code, got.headers["Content-Type"], got.text) == \
            (400, TEXT, INVALID_NAME), route
    assert store_files(relay.installation) == before


def descriptors(service):
    return len(os.listdir(f"/proc/{service.process.pid}/fd"))


def test_reads_of_stores_that_do_not_exist_create_none_and_keep_none_open(fresh):
    before, open_before = store_files(fresh.installation), descriptors(fresh)
    for i in range(300):
        got = fresh.get(f"/v1/db/probe{i}/bucket/data/all", headers=fresh.viewer)
        assert (got.status_code, got.text) == (200, '"[]"'), i
    # A missing store answers as a missing bucket does on each route.
    for route in ("some?keys=a", "key/a"):
        got = fresh.get(f"/v1/db/probe0/bucket/data/{route}", headers=fresh.viewer)
        assert (got.status_code, got.text) == (500, "Bucket does not exist"), route
    assert store_files(fresh.installation) == before
    # Each store read-opened used to stay open with its files (5 descriptors a store).
    assert descriptors(fresh) - open_before < 30


def make_store(installation, name, rows):
    """A store file as the relay writes them, left by an earlier run: bucket -> {key: value}."""
    with sqlite3.connect(installation.root / "dbs" / f"{name}.db") as db:
        db.execute("CREATE TABLE kv(parent BLOB NOT NULL, key BLOB NOT NULL, value BLOB,"
                   " PRIMARY KEY(parent, key)) WITHOUT ROWID")
        for bucket, values in rows.items():
            db.execute("INSERT INTO kv VALUES (?, ?, NULL)", (b"", bucket.encode()))
            parent = struct.pack(">I", len(bucket)) + bucket.encode()
            for key, value in values.items():
                db.execute("INSERT INTO kv VALUES (?, ?, ?)", (parent, key.encode(),
                                                               value.encode()))


def test_other_existing_stores_are_read_without_being_kept_open(fresh):
    for i in range(40):
        make_store(fresh.installation, f"old{i}", {"data": {"k": f"v{i}"}})
    before, open_before = store_files(fresh.installation), descriptors(fresh)
    for _ in range(3):
        for i in range(40):
            got = fresh.get(f"/v1/db/old{i}/bucket/data/key/k", headers=fresh.viewer)
            assert (got.status_code, got.text) == (200, f'"v{i}"')
    got = fresh.get("/v1/db/old1/bucket/data/all", headers=fresh.viewer)
    assert (got.status_code, got.text) == (200, '"[v1]"')
    assert descriptors(fresh) - open_before < 30
    assert [f for f in store_files(fresh.installation) if f.endswith(".db")] == \
        [f for f in before if f.endswith(".db")]


def test_a_store_that_cannot_be_read_is_named_in_the_answer_not_its_path(fresh):
    (fresh.installation.root / "dbs" / "junk.db").write_bytes(b"x" * 8192)
    got = fresh.get("/v1/db/junk/bucket/data/all", headers=fresh.viewer)
    assert got.status_code == 500
    assert got.text.startswith("open store junk: "), got.text
    assert str(fresh.installation.root) not in got.text and "/dbs/" not in got.text


# Each generic route on the buckets that hold the accounts' password hashes, the settings and
# tokens; what an administrator's answer holds.
PROTECTED = {
    "allV-user": ("/solbrane/user/allV", None, '"name":"admin"'),
    "allKV-user": ("/solbrane/user/allKV", None, "admin:"),
    "allK-user": ("/solbrane/user/allK", None, '"adminORL"'),
    "allVPattern-user": ("/solbrane/user/allVPattern", '{"pattern":"$2"}', '"name\\":\\"admin'),
    "allV-setting": ("/solbrane/setting/allV", None, "["),
    "allK-jwt": ("/solbrane/jwt/allK", None, "null"),
    "key-user": ("/v1/db/solbrane/bucket/user/key/admin", None, '"name\\":\\"admin'),
    "some-user": ("/v1/db/solbrane/bucket/user/some?keys=admin,adminORL", None, '"adminORL":'),
    "all-setting": ("/v1/db/solbrane/bucket/setting/all", None, '"['),
    "encoded-user": ("/v1/db/solbrane/bucket/%75ser/key/admin", None, '"name\\":\\"admin'),
    "other-store": ("/v1/db/copy/bucket/user/all", None, '"[]"'),
}
HANDLERS = {"allV": "handleGetAllValues", "allKV": "handleGetAllKeysValues",
            "allK": "handleGetAllKeys", "allVPattern": "handleGetAllValuesContainingPattern",
            "key": "handleGetThisKey", "some": "handleGet", "all": "handleGetAll",
            "encoded": "handleGetThisKey", "other": "handleGetAll"}


@pytest.mark.parametrize("case", PROTECTED)
def test_the_buckets_of_secrets_are_read_by_administrators_only(relay, case):
    path, body, admin_sees = PROTECTED[case]
    refused = relay.get(path, headers=relay.viewer, data=body)
    assert (refused.status_code, refused.headers["Content-Type"], refused.text) == \
        (*NO_RIGHTS[:1], TEXT, NO_RIGHTS[1])
    handler = HANDLERS[case.split("-")[0]]
    assert (f"{handler} - [adminORL][viewer] You don't have the rights to perform this action"
            in relay.installation.log_text())
    allowed = relay.get(path, headers=relay.admin, data=body)
    assert allowed.status_code == 200 and admin_sees in allowed.text, allowed.text


def test_some_takes_at_most_ten_thousand_keys(relay):
    keys = [f"k{i}" for i in range(10_000)] + ["probe-1"]
    for where in ("body", "query"):
        def ask(listed):
            if where == "body":
                return relay.get("/v1/db/solbrane/bucket/data/some", headers=relay.viewer,
                                 data=json.dumps(listed))
            return relay.get("/v1/db/solbrane/bucket/data/some?keys=" + ",".join(listed),
                             headers=relay.viewer)
        too_many = ask(keys)
        assert (too_many.status_code, too_many.headers["Content-Type"], too_many.text) == \
            (400, TEXT, "Too many keys: at most 10000 per request"), where
        allowed = ask(keys[1:])
        assert (allowed.status_code, allowed.json()) == (200, {"probe-1": R1}), where


def test_whole_bucket_answers_share_a_memory_budget(fresh):
    """One client that does not read its 36 MiB answer holds that much of the 64 MiB budget: a
    second read of the bucket waits for room, then is answered 503; once the first client goes
    away, reads are answered again."""
    mib = "x" * (1 << 20)
    post_results(fresh, fresh.viewer, *[result(f"big-{i:02d}", msg=mib) for i in range(36)])
    with socket.create_connection(("127.0.0.1", fresh.port)) as slow:
        slow.sendall(f"GET /solbrane/data/allV HTTP/1.1\r\nHost: x\r\n"
                     f"Authorization: {fresh.viewer['Authorization']}\r\n\r\n".encode())
        assert slow.recv(64).startswith(b"HTTP/1.1 200 OK")  # the answer is under way
        busy = fresh.get("/solbrane/data/allV", headers=fresh.viewer)
        assert (busy.status_code, busy.headers["Content-Type"], busy.text) == \
            (503, TEXT, "Too many large answers in progress, try again in a few seconds")
        assert busy.headers["Retry-After"] == "5"
        # What does not read a whole bucket needs no share.
        assert fresh.get("/solbrane/data/allV".replace("allV", "allK"), headers=fresh.viewer) \
            .status_code in (200, 503)
        assert fresh.get("/v1/db/solbrane/bucket/data/key/big-00",
                         headers=fresh.viewer).status_code == 200
    assert ("handleGetAllValues - [adminORL][viewer] Too many large answers in progress, try "
            "again in a few seconds" in fresh.installation.log_text())
    assert wait_for(lambda: fresh.get("/solbrane/data/allV", headers=fresh.viewer,
                                      timeout=30).status_code == 200)


@pytest.mark.parametrize("body", [None, "", "pattern", '["second"]', "{}", '{"pattern":1}',
                                  '{"pattern":null}'])
def test_all_values_with_a_pattern_needs_a_pattern_object(relay, body):
    got = relay.get("/solbrane/data/allVPattern", headers=relay.viewer, data=body)
    assert (got.status_code, got.headers["Content-Type"], got.text) == \
        (400, TEXT, "Must provide a pattern")


def test_the_empty_pattern_matches_every_value(relay):
    got = relay.get("/solbrane/data/allVPattern", headers=relay.viewer, data='{"pattern":""}')
    assert (got.status_code, got.text) == (200, f"[{js(R1)},{js(R2)}]")


def test_each_route_writes_its_timing_line(fresh):
    answer = fresh.post("/setsetting", headers=fresh.admin, data=json.dumps({"logLevel": "trace"}))
    assert answer.status_code == 200, answer.text
    for path, _, _ in ROUTES.values():
        fresh.get(path, headers=fresh.admin, data=PATTERN if "Pattern" in path else None)
    log = fresh.installation.log_text()
    for name in ("handleGet", "handleGetAll", "handleGetAllValuesContainingPattern",
                 "handleGetAllKeys", "handleGetAllValues", "handleGetAllKeysValues",
                 "handleGetThisKey", "apiAllKeys", "apiAllValues"):
        assert f'msg="==> {name} took ' in log, name


# stored result (as posted), what allV gives of it
CHARSETS = {
    "latin1-byte": (b'{"name":"x","status":"OK","msg":"caf\xe9"}',
                    '{"name":"x","status":"OK","msg":"café"}'),
    "meta-iso-8859-15": (b'{"name":"m","status":"OK","msg":"<meta charset=\\"iso-8859-15\\">10\xa4"}',
                         '{"name":"m","status":"OK","msg":"<meta charset=\\"iso-8859-15\\">10€"}'),
    "utf8-unchanged": ('{"name":"u","status":"OK","msg":"café 10€"}'.encode(),
                       '{"name":"u","status":"OK","msg":"café 10€"}'),
}


@pytest.mark.parametrize("stored, answered", CHARSETS.values(), ids=CHARSETS.keys())
def test_all_values_are_answered_in_utf8(fresh, stored, answered):
    post_results(fresh, fresh.viewer, stored)
    for path, headers in [("/solbrane/data/allV", fresh.viewer),
                          ("/api/allValues", fresh.admin)]:
        got = fresh.get(path, headers=headers)
        assert (got.status_code, got.headers["Content-Type"]) == (200, TEXT)
        assert got.content == f"[{answered}]".encode()


def test_two_stored_results_come_back_as_posted(fresh):
    first, second = result("a", msg="un"), result("b", msg="deux")
    post_results(fresh, fresh.viewer, second, first)
    got = fresh.get("/solbrane/data/allV", headers=fresh.viewer)
    assert (got.status_code, got.headers["Content-Type"]) == (200, TEXT)
    assert got.content == f"[{first},{second}]".encode()
