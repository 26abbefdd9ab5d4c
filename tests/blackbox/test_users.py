"""The administrators' user routes, and the tokens of accounts deleted or disabled meanwhile."""

import json
import re
import time

import pytest

from conftest import (ADMIN_PASSWORD, ORL_PASSWORD, answer_in_last_second, running_relay,
                      stored_value, wait_for)

NO_TOKEN = (401, '{"code":401,"message":"cookie token is empty"}')
DENIED = (401, '{"code":401,"message":"Permission denied"}')
NO_RIGHTS = (401, '{"code":401,"message":"You don\'t have the rights to perform this action"}')
REVOKED = {"code": 401, "message": "the account of this token is disabled or deleted"}
SUPERSEDED = {"code": 401,
              "message": "the token was issued before its account's password was last set"}
TEXT = "text/plain; charset=utf-8"


def bearer(token):
    return {"Authorization": "Bearer " + token}


def user_body(name, **changes):
    body = {"name": name, "group": "viewer", "password": "pw-" + name, "enabled": "true",
            "email": name + "@example.org", "fullName": "User " + name}
    body.update(changes)
    return body


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    with running_relay(tmp_path_factory.mktemp("relay")) as service:
        service.admin = bearer(service.login())
        service.viewer = bearer(service.login("/loginComponent", "adminORL", ORL_PASSWORD))
        yield service


def stored_user(relay, name):
    value = stored_value(relay.installation, "user", name)
    return json.loads(value) if value is not None else None


def answer_of(response):
    return response.status_code, response.text


# Each route with a request that changes nothing when an administrator makes it.
ROUTES = [
    ("GET", "/api/users", None, DENIED),
    ("POST", "/api/users", "{}", DENIED),
    ("PATCH", "/api/users", "{}", NO_RIGHTS),
    ("GET", "/api/users/nobody", None, DENIED),
    ("DELETE", "/api/users/nobody", None, DENIED),
]
ADMIN_ANSWERS = {
    ("POST", "/api/users"):
        (400, '{"code":400,"message":"Failed to add user, missing required input values"}'),
    ("PATCH", "/api/users"):
        (400, '{"code":400,"message":"Failed to update user, missing required input values"}'),
    ("GET", "/api/users/nobody"): (200, '{"code":200,"message":"User not found"}'),
    ("DELETE", "/api/users/nobody"): (200, '{"code":200,"message":"User not found"}'),
}


@pytest.mark.parametrize("method, path, body, refusal", ROUTES)
def test_who_may_call_each_route(relay, method, path, body, refusal):
    assert answer_of(relay.request(method, path, data=body)) == NO_TOKEN
    refused = relay.request(method, path, data=body, headers=relay.viewer)
    assert answer_of(refused) == refusal
    assert refused.headers["Content-Type"] == TEXT
    handler = {"GET /api/users": "apiUsers", "POST /api/users": "apiAddUser",
               "PATCH /api/users": "apiUpdateUser", "GET /api/users/nobody": "apiGetUser",
               "DELETE /api/users/nobody": "apiDeleteUser"}[f"{method} {path}"]
    line = (f"{handler} - [adminORL][viewer] You don't have the rights to perform this action")
    assert wait_for(lambda: line in relay.installation.log_text())
    admitted = relay.request(method, path, data=body, headers=relay.admin)
    if (method, path) in ADMIN_ANSWERS:
        assert answer_of(admitted) == ADMIN_ANSWERS[(method, path)]
    else:
        assert admitted.status_code == 200
    assert admitted.headers["Content-Type"] == TEXT


def test_the_list_refuses_a_token_in_its_last_second(relay):
    answer = answer_in_last_second(relay.installation,
                                   lambda token: relay.get("/api/users", headers=bearer(token)))
    assert answer_of(answer) == (401, '{"code":401,"message":"Your token is expired"}')
    # The other user routes have no expiry test of their own.
    answer = answer_in_last_second(
        relay.installation, lambda token: relay.get("/api/users/nobody", headers=bearer(token)))
    assert answer_of(answer) == (200, '{"code":200,"message":"User not found"}')


@pytest.mark.parametrize("name, accepted", [
    ("john.doe", False), ("john\u00a8doe", False), ("deg\u00b0", False), ("a@b", False),
    ("john_doe", True), ("john doe", True), ("\u0128l\u0130", True), ("Zo\u00eb-\u65e5", True),
])
def test_the_user_name_rule(relay, name, accepted):
    answer = relay.post("/api/users", json=user_body(name), headers=relay.admin)
    if accepted:
        assert answer_of(answer) == (200, '{"code":200,"message":"Suceeded to add user"}')
        assert stored_user(relay, name)["name"] == name
        assert relay.login(username=name, password="pw-" + name)
    else:
        assert answer_of(answer) == (
            400, '{"code":400,"message":"Failed: username does not comply with the alphanum set"}')
        assert stored_user(relay, name) is None
        patched = relay.request("PATCH", "/api/users", json=user_body(name), headers=relay.admin)
        assert answer_of(patched) == answer_of(answer)
        assert stored_user(relay, name) is None


def test_the_stored_record(relay):
    body = user_body("quoted", fullName='Ann "the \\ admin" Lee', email="a\tb@example.org")
    before = time.time()
    assert relay.post("/api/users", json=body, headers=relay.admin).status_code == 200
    text = stored_value(relay.installation, "user", "quoted")
    record = json.loads(text)  # valid JSON, whatever the request held
    assert list(record) == ["user", "UpdaterGroup", "lastUpdate", "name", "group", "password",
                            "email", "fullName", "enabled", "validSince"]
    # Tokens of the account issued before it was stored are refused: from the next second on.
    # Measured from before the request, so that a second ending meanwhile cannot fail the check.
    assert 0 < int(record["validSince"]) - before <= 2
    assert (record["user"], record["UpdaterGroup"]) == ("admin", "admin")
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d", record["lastUpdate"])
    assert record["fullName"] == "Ann 'the \\ admin' Lee"
    assert record["email"] == "a\tb@example.org"
    assert re.fullmatch(r"\$2a\$10\$[./A-Za-z0-9]{53}", record["password"])
    assert ": " not in text  # compact
    answer = relay.get("/api/users/quoted", headers=relay.admin)
    assert answer_of(answer) == (200, text)
    assert "apiAddUser - [admin][admin] adding user quoted" in relay.installation.log_text()


def test_a_password_bcrypt_cannot_hash_is_refused_and_nothing_stored(relay):
    for method in ("POST", "PATCH"):
        answer = relay.request(method, "/api/users", headers=relay.admin,
                               json=user_body("longpw", password="p" * 73))
        assert answer_of(answer) == (
            400, '{"code":400,"message":"Failed: password length exceeds 72 bytes"}')
        assert stored_user(relay, "longpw") is None
    ok = relay.post("/api/users", json=user_body("longpw", password="p" * 72), headers=relay.admin)
    assert ok.status_code == 200
    assert relay.login(username="longpw", password="p" * 72)


def test_update_creates_a_missing_user_and_keeps_admin_enabled(relay):
    created = relay.request("PATCH", "/api/users", json=user_body("newcomer"),
                            headers=relay.admin)
    assert answer_of(created) == (200, '{"code":200,"message":"Suceeded to update user"}')
    assert stored_user(relay, "newcomer")["group"] == "viewer"

    patched = relay.request("PATCH", "/api/users", headers=relay.admin,
                            json=user_body("admin", group="admin", enabled="false",
                                           password=ADMIN_PASSWORD))
    assert patched.status_code == 200
    assert stored_user(relay, "admin")["enabled"] == "true"
    assert relay.login()  # still able to log in, and its tokens still pass
    assert relay.get("/api/users", headers=relay.admin).status_code == 200


def test_the_list_hides_adminorl_which_stays_readable(relay):
    listed = relay.get("/api/users", headers=relay.admin)
    assert listed.status_code == 200 and listed.headers["Content-Type"] == TEXT
    names = [record["name"] for record in json.loads(listed.text)]
    assert "admin" in names and "adminORL" not in names
    orl = relay.get("/api/users/adminORL", headers=relay.admin)
    assert json.loads(orl.text)["name"] == "adminORL"


def test_admin_cannot_be_deleted(relay):
    answer = relay.request("DELETE", "/api/users/admin", headers=relay.admin)
    assert answer_of(answer) == (200, "We cannot delete the default 'admin' user")
    assert stored_user(relay, "admin") is not None


def test_deleted_and_disabled_accounts_lose_their_tokens_at_once(relay):
    for name in ("gone", "paused", "kept"):
        assert relay.post("/api/users", json=user_body(name), headers=relay.admin).ok
    tokens = {name: bearer(relay.login("/loginComponent15Years", name, "pw-" + name))
              for name in ("gone", "paused", "kept")}
    for token in tokens.values():
        assert relay.get("/uptime", headers=token).status_code == 200

    deleted = relay.request("DELETE", "/api/users/gone", headers=relay.admin)
    assert answer_of(deleted) == (200, '{"code":200,"message":"Success to delete user"}')
    disabled = relay.request("PATCH", "/api/users", headers=relay.admin,
                             json=user_body("paused", enabled="false"))
    assert disabled.status_code == 200
    for name in ("gone", "paused"):
        for path in ("/uptime", "/nothing"):
            refused = relay.get(path, headers=tokens[name])
            assert (refused.status_code, refused.json()) == (401, REVOKED), (name, path)
        # A fresh short token cannot be had from the old one either.
        refreshed = relay.get("/refresh_token", headers=tokens[name])
        assert (refreshed.status_code, refreshed.json()) == (401, REVOKED)
    assert relay.get("/uptime", headers=tokens["kept"]).status_code == 200
    assert relay.get("/api/users", headers=relay.admin).status_code == 200
    line = "authMiddleware - [gone] token refused: " + REVOKED["message"]
    assert wait_for(lambda: line in relay.installation.log_text())

    # Enabled again with its password, an account's tokens pass again; created again, only its
    # new ones do: the old ones were issued to an account that no longer exists.
    assert relay.request("PATCH", "/api/users", headers=relay.admin,
                         json=user_body("paused")).ok
    assert relay.post("/api/users", json=user_body("gone"), headers=relay.admin).ok
    for name in ("paused", "kept"):
        assert relay.get("/uptime", headers=tokens[name]).status_code == 200
    refused = relay.get("/uptime", headers=tokens["gone"])
    assert (refused.status_code, refused.json()) == (401, SUPERSEDED)
    fresh = bearer(relay.login("/loginComponent15Years", "gone", "pw-gone"))
    assert relay.get("/uptime", headers=fresh).status_code == 200


def test_an_administrators_token_loses_its_rights_with_the_account(relay):
    assert relay.post("/api/users", json=user_body("boss", group="admin"),
                      headers=relay.admin).ok
    boss = bearer(relay.login("/loginComponent15Years", "boss", "pw-boss"))
    assert relay.get("/api/users", headers=boss).status_code == 200

    # Demoted (same password): the token still identifies its account, without the rights.
    assert relay.request("PATCH", "/api/users", json=user_body("boss"), headers=relay.admin).ok
    assert relay.get("/uptime", headers=boss).status_code == 200
    assert answer_of(relay.get("/api/users", headers=boss)) == DENIED
    assert answer_of(relay.post("/api/users", json=user_body("mole", group="admin"),
                                headers=boss)) == DENIED
    assert stored_user(relay, "mole") is None
    assert wait_for(lambda: "apiUsers - [boss][viewer] You don't have the rights" in
                    relay.installation.log_text())

    # Promoted again: the rights come back with the group.
    assert relay.request("PATCH", "/api/users", json=user_body("boss", group="admin"),
                         headers=relay.admin).ok
    assert relay.get("/api/users", headers=boss).status_code == 200

    # A new password refuses every token issued before it, even within the same second, while
    # a log-in with the new one works at once.
    assert relay.request("PATCH", "/api/users", headers=relay.admin,
                         json=user_body("boss", group="admin", password="pw-new")).ok
    for path in ("/uptime", "/api/users", "/refresh_token"):
        refused = relay.get(path, headers=boss)
        assert (refused.status_code, refused.json()) == (401, SUPERSEDED), path
    renewed = bearer(relay.login("/loginComponent15Years", "boss", "pw-new"))
    assert relay.get("/api/users", headers=renewed).status_code == 200


def test_a_deleted_administrator_created_again_as_viewer_creates_nothing(relay):
    assert relay.post("/api/users", json=user_body("chief", group="admin"),
                      headers=relay.admin).ok
    chief = bearer(relay.login("/loginComponent15Years", "chief", "pw-chief"))
    assert relay.request("DELETE", "/api/users/chief", headers=relay.admin).ok
    assert relay.post("/api/users", json=user_body("chief"), headers=relay.admin).ok
    made = relay.post("/api/users", json=user_body("usurper", group="admin"), headers=chief)
    assert (made.status_code, made.json()) == (401, SUPERSEDED)
    assert stored_user(relay, "usurper") is None


@pytest.mark.parametrize("method", ["PATCH", "POST"])
def test_admin_stays_an_enabled_administrator(relay, method):
    answer = relay.request(method, "/api/users", headers=relay.admin,
                           json=user_body("admin", group="viewer", enabled="false",
                                          password=ADMIN_PASSWORD))
    assert answer.status_code == 200
    record = stored_user(relay, "admin")
    assert (record["group"], record["enabled"]) == ("admin", "true")
    # Its password unchanged, its tokens pass, with their rights.
    assert relay.get("/api/users", headers=relay.admin).status_code == 200


def test_adminorl_deleted_comes_back_at_the_next_start(installation):
    service = installation.start()
    admin = bearer(service.login())
    orl = bearer(service.login("/loginComponent15Years", "adminORL", ORL_PASSWORD))
    assert service.request("DELETE", "/api/users/adminORL", headers=admin).ok
    assert service.get("/uptime", headers=orl).status_code == 401
    assert service.stop() == 0

    service = installation.start()
    try:
        # Created again, it does not revive the tokens issued before the deletion (a token
        # leaked from a Zabbix macro, say).
        refused = service.get("/uptime", headers=orl)
        assert (refused.status_code, refused.json()) == (401, SUPERSEDED)
        fresh = bearer(service.login("/loginComponent", "adminORL", ORL_PASSWORD))
        assert service.get("/uptime", headers=fresh).status_code == 200
        assert service.get("/uptime", headers=admin).status_code == 200
    finally:
        service.stop()
