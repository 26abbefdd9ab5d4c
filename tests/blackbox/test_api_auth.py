"""Router behaviour, logins, the token check and refresh, default accounts."""

import http.client
import json
import os
import re
import stat
import time

import pytest

from conftest import (ADMIN_PASSWORD, ORL_PASSWORD, running_relay, sign_token,
                      store_value, stored_value, token_claims)

REALM = "JWT realm=Kestrova solbrane auth Middleware"
COMPONENT_REALM = "JWT realm=Kestrova solbrane auth component Middleware"
LIFETIMES = {
    "/login": 900,
    "/api/auth": 900,
    "/loginComponent": 5_184_000,
    "/loginComponent1Year": 31_536_000,
    "/loginComponent15Years": 473_040_000,
}


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    with running_relay(tmp_path_factory.mktemp("relay")) as service:
        yield service


def store_user(installation, name, record):
    store_value(installation, "user", name, record)


def stored_user(installation, name):
    return stored_value(installation, "user", name)


def test_ping_needs_no_token_and_redirects_a_trailing_slash(relay):
    answer = relay.get("/ping")
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == "application/json; charset=utf-8"
    assert answer.text == '{"message":"pong"}'
    redirect = relay.get("/ping/")
    assert (redirect.status_code, redirect.headers["Location"]) == (301, "/ping")
    assert relay.post("/login/").status_code == 307


@pytest.mark.parametrize("method, path", [("GET", "/nothing"), ("GET", "/login"), ("PUT", "/ping")])
def test_unknown_routes_need_a_token_then_answer_not_found(relay, method, path):
    refused = relay.request(method, path)
    assert refused.status_code == 401
    assert refused.json() == {"code": 401, "message": "cookie token is empty"}
    assert refused.headers["WWW-Authenticate"] == REALM

    token = relay.login()
    found = relay.request(method, path, headers={"Authorization": f"Bearer {token}"})
    assert found.status_code == 404
    assert found.text == '{"code":"PAGE_NOT_FOUND","message":"Page not found"}'
    assert "NoRoute claims: Claims{" in relay.installation.log_text()


@pytest.mark.parametrize("path, lifetime", LIFETIMES.items())
def test_each_login_issues_tokens_of_its_lifetime_with_a_cookie(relay, path, lifetime):
    answer = relay.post(path, json={"username": "admin", "password": ADMIN_PASSWORD})
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert list(body) == ["code", "expire", "token"] and body["code"] == 200
    claims = token_claims(body["token"])
    assert claims["exp"] - claims["orig_iat"] == lifetime
    assert (claims["id"], claims["group"]) == ("admin", "admin")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)", body["expire"])
    assert answer.headers["Set-Cookie"] == (
        f"jwt={body['token']}; Path=/; Max-Age={lifetime}; HttpOnly; SameSite=Strict")
    uptime = relay.get("/uptime", headers={"Authorization": f"Bearer {body['token']}"})
    assert uptime.status_code == 200 and "uptime" in uptime.json()


def test_login_by_form_fields(relay):
    answer = relay.post("/loginComponent", data={"username": "adminORL", "password": ORL_PASSWORD})
    assert answer.status_code == 200
    assert token_claims(answer.json()["token"])["group"] == "viewer"


def test_login_by_multipart_form(relay):
    fields = {"username": (None, "adminORL"), "password": (None, ORL_PASSWORD)}
    answer = relay.post("/loginComponent", files=fields)
    assert answer.status_code == 200, answer.text
    assert token_claims(answer.json()["token"])["group"] == "viewer"

    upload_only = {"username": (None, "adminORL"), "password": ("p.txt", ORL_PASSWORD)}
    refused = relay.post("/loginComponent", files=upload_only)
    assert refused.json() == {"code": 401, "message": "missing Username or Password"}


@pytest.mark.parametrize(
    "path, body, message, realm",
    [
        ("/login", {"username": "admin"}, "missing Username or Password", REALM),
        ("/login", {"username": "", "password": "x"}, "missing Username or Password", REALM),
        ("/login", {"username": "admin", "password": "wrong"}, "incorrect Username or Password",
         REALM),
        ("/api/auth", {"username": "nobody", "password": "x"}, "incorrect Username or Password",
         REALM),
        ("/loginComponent", {"username": "admin", "password": "wrong"},
         "incorrect Username or Password", COMPONENT_REALM),
    ],
)
def test_login_failures(relay, path, body, message, realm):
    answer = relay.post(path, json=body)
    assert answer.status_code == 401
    assert answer.json() == {"code": 401, "message": message}
    assert answer.headers["WWW-Authenticate"] == realm


def test_token_sources_and_their_order(relay):
    token = relay.login()
    bearer = {"Authorization": f"Bearer {token}"}
    assert relay.get("/uptime", headers=bearer).status_code == 200
    assert relay.get(f"/uptime?token={token}").status_code == 200
    assert relay.get("/uptime", cookies={"jwt": token}).status_code == 200
    # The header wins over the cookie, whichever is good.
    assert relay.get("/uptime", headers=bearer, cookies={"jwt": "junk"}).status_code == 200
    bad = relay.get("/uptime", headers={"Authorization": "Bearer junk"}, cookies={"jwt": token})
    assert bad.status_code == 401
    assert bad.json()["message"] == "token contains an invalid number of segments"
    # A lower-case scheme word is no token; the later sources are empty.
    lower = relay.get("/uptime", headers={"Authorization": f"bearer {token}"})
    assert lower.json() == {"code": 401, "message": "cookie token is empty"}


def now():
    return int(time.time())


@pytest.mark.parametrize(
    "claims, header, status, message",
    [
        ({"id": "admin", "exp": now() - 60}, None, 401, "Token is expired"),
        ({"id": "admin"}, None, 400, "missing exp field"),
        ({"id": "admin", "exp": str(now() + 60)}, None, 400, "exp must be float64 format"),
        ({"id": "admin", "exp": now() + 60}, {"alg": "HS256", "typ": "JWT"}, 401,
         "invalid signing algorithm"),
    ],
)
def test_the_token_check_refuses_bad_tokens(relay, claims, header, status, message):
    token = sign_token(relay.installation, claims, header)
    answer = relay.get("/uptime", headers={"Authorization": f"Bearer {token}"})
    assert (answer.status_code, answer.json()["message"]) == (status, message)
    assert answer.headers["WWW-Authenticate"] == REALM


def test_a_forged_signature_is_refused(relay):
    token = relay.login()
    head, body, signature = token.split(".")
    forged = f"{head}.{body[:-2]}{'A' if body[-2] != 'A' else 'B'}{body[-1]}.{signature}"
    assert relay.get("/uptime", headers={"Authorization": f"Bearer {forged}"}).status_code == 401


@pytest.mark.parametrize(
    "issued_ago, expires_in, status",
    [
        (600, 300, 200),     # issued 10 minutes ago
        (1200, -300, 401),   # issued 20 minutes ago
        (300, -1, 200),      # expired, but refreshed 5 minutes ago
    ],
)
def test_refresh_within_fifteen_minutes_of_orig_iat(relay, issued_ago, expires_in, status):
    claims = {"id": "admin", "group": "admin", "orig_iat": now() - issued_ago,
              "exp": now() + expires_in}
    token = sign_token(relay.installation, claims)
    answer = relay.get("/refresh_token", cookies={"jwt": token})
    assert answer.status_code == status, answer.text
    if status == 200:
        body = answer.json()
        assert list(body) == ["code", "cookie", "expire", "message", "token"]
        assert (body["cookie"], body["message"]) == (token, "refresh successfully")
        renewed = token_claims(body["token"])
        assert renewed["exp"] - renewed["orig_iat"] == 900 and renewed["group"] == "admin"
        assert answer.headers["Set-Cookie"].endswith("; Path=/; Max-Age=900; HttpOnly; SameSite=Strict")
    else:
        assert answer.json()["message"] == "token is expired"
    if expires_in < 0:  # an expired token is refused everywhere else
        assert relay.get("/uptime", cookies={"jwt": token}).status_code == 401


@pytest.mark.parametrize("enabled, status", [("false", 401), ("False", 200), ("", 200)])
def test_only_enabled_false_disables_a_user(relay, enabled, status):
    admin = json.loads(stored_user(relay.installation, "admin"))
    record = json.dumps({"name": "someone", "group": "viewer", "password": admin["password"],
                         "enabled": enabled})
    store_user(relay.installation, "someone", record)
    answer = relay.post("/login", json={"username": "someone", "password": ADMIN_PASSWORD})
    assert answer.status_code == status


def login_from(service, source, username, password):
    """A log-in sent from the loopback address `source`; (status, headers, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30,
                                            source_address=(source, 0))
    try:
        connection.request("POST", "/login", json.dumps({"username": username,
                                                         "password": password}),
                           {"Content-Type": "application/json"})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read().decode()
    finally:
        connection.close()


FREE_FAILURES = 20


def test_failed_logins_are_logged_and_slowed_per_client_address(installation):
    service = installation.start()
    try:
        # An attempt is regained every 10 s: on a slow machine the free failures may take that
        # long, so guess on until the address is out of attempts.
        statuses = []
        for attempt in range(FREE_FAILURES + 20):
            user = "admin" if attempt % 2 else "nobody-" + str(attempt)
            status, _, _ = login_from(service, "127.0.0.1", user, "guess-" + str(attempt))
            statuses.append(status)
            if status == 429:
                break
        assert statuses[:FREE_FAILURES] == [401] * FREE_FAILURES
        assert statuses[-1] == 429
        # Out of attempts: refused at once, the right password too, until one is regained.
        status, headers, body = login_from(service, "127.0.0.1", "admin", ADMIN_PASSWORD)
        assert status == 429
        assert 1 <= int(headers["Retry-After"]) <= 10
        assert json.loads(body) == {
            "code": 429, "message": "too many failed log-ins from this address, retry later"}
        # Another client is not slowed, and a token in hand keeps working.
        status, _, body = login_from(service, "127.0.0.2", "admin", ADMIN_PASSWORD)
        assert status == 200
        token = json.loads(body)["token"]
        assert service.get("/uptime", headers={"Authorization": "Bearer " + token}).ok
        log = installation.log_text()
        assert ("login - [nobody-0] log-in refused for client 127.0.0.1: "
                "incorrect Username or Password") in log
        assert "login - [admin] log-in refused for client 127.0.0.1" in log
        assert "login - client 127.0.0.1 failed too many log-ins" in log
        assert "guess-" not in log  # never a password
    finally:
        service.stop()


def test_default_accounts_are_created_once(installation):
    service = installation.start()
    admin = stored_user(installation, "admin")
    assert re.fullmatch(
        r'\{"name":"admin","group":"admin","password":"\$2a\$10\$[./A-Za-z0-9]{53}",'
        r'"enabled": "true","email":"[^"]+","fullName":"Kestrova admin user"\}', admin)
    orl = json.loads(stored_user(installation, "adminORL"))
    assert (orl["group"], orl["fullName"]) == ("viewer", "Kestrova token admin")
    changed = admin.replace('"group":"admin"', '"group":"viewer"')
    store_user(installation, "admin", changed)
    assert service.stop() == 0

    service = installation.start()
    assert stored_user(installation, "admin") == changed
    assert service.stop() == 0


def test_missing_initial_passwords_are_generated_once_and_kept_private(installation):
    installation.write_config({"adminPassword": "", "adminORLPassword": ""})
    service = installation.start()
    kept = installation.root / "config" / "sec" / "initial_passwords.json"
    assert stat.S_IMODE(os.stat(kept).st_mode) == 0o600
    passwords = json.loads(kept.read_text())
    assert service.login(password=passwords["admin"])
    assert service.login(username="adminORL", password=passwords["adminORL"])
    assert service.stop() == 0
    for secret in passwords.values():
        assert secret not in service.stdout and secret not in installation.log_text()
    assert f"is kept in {kept}" in service.stdout
