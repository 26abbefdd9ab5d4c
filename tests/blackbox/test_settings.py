"""The settings record: first start, pushes, encryption at rest, the key kept across starts."""

import json
import os
import re
import stat
import time

import pytest

from conftest import ORL_PASSWORD, answer_in_last_second, stored_value, wait_for

SUCCESS = '"Success: new setting correctly pushed!"'


def setting_row(installation, key):
    return stored_value(installation, "setting", key)


@pytest.fixture
def relay(installation):
    service = installation.start()
    service.installation = installation
    service.token = service.login("/loginComponent")
    yield service
    service.stop()


def push(relay, body):
    data = body if isinstance(body, (str, bytes)) else json.dumps(body)
    return relay.post("/setsetting", data=data,
                      headers={"Authorization": f"Bearer {relay.token}"})


def test_first_start_applies_defaults_and_stores_only_the_wrapped_key(relay):
    inst = relay.installation
    assert setting_row(inst, "setting") is None
    stored_key = setting_row(inst, "key")
    assert stored_key.startswith("wrapped:")
    machine_key = inst.root / "config" / "sec" / "machine.key"
    assert stat.S_IMODE(os.stat(machine_key).st_mode) == 0o600
    assert push(relay, {"logLevel": "info"}).status_code == 200
    assert "level=debug" not in inst.log_text()  # level info


def test_push_needs_a_token(relay):
    answer = relay.post("/setsetting", data="{}")
    assert answer.status_code == 401


def test_push_stores_the_body_encrypted_and_answers_at_once(relay):
    body = json.dumps({"logLevel": "info", "splunkAuthorizationToken": "secret-token"})
    answer = push(relay, body)
    assert (answer.status_code, answer.text) == (200, SUCCESS)
    stored = setting_row(relay.installation, "setting")
    assert re.fullmatch(r"[0-9a-f]+", stored) and len(stored) == 2 * len(body) + 56
    assert "secret" not in stored


def test_level_changes_at_once_and_warn_is_no_level(relay):
    log = relay.installation.log_text
    assert push(relay, {"logLevel": "DEBUG"}).status_code == 200
    assert push(relay, {"logLevel": "warn"}).status_code == 200  # leaves debug on
    assert log().count('level=debug msg="handleSetSetting - push setting"') == 1
    assert push(relay, {"logLevel": "warning"}).status_code == 200
    assert push(relay, {"logLevel": "info"}).status_code == 200
    assert log().count('level=debug msg="handleSetSetting - push setting"') == 2


@pytest.mark.parametrize(
    "body, message",
    [
        ({"maxSize": "ten"}, "handleSetSetting - Please check parameter 'maxSize'."),
        ({"logCompress": "yes"}, "handleSetSetting - Please check parameter 'logCompress'."),
        ({"concurrencyLimit": "x"}, "handleSetSetting - Please check parameter 'ConcurrencyLimit'."),
        ("not json at all", "handleSetSetting - Please check parameter 'maxSize'."),
    ],
)
def test_invalid_values_are_reported_and_the_push_still_succeeds(relay, body, message):
    answer = push(relay, body)
    assert (answer.status_code, answer.text) == (200, SUCCESS)
    assert message in relay.installation.log_text()
    assert setting_row(relay.installation, "setting") is not None


@pytest.mark.parametrize(
    "body, started",
    [
        ({"influxDBEnabled": "true", "influxDBIndex": ""}, None),
        ({"influxDBEnabled": "True", "influxDBIndex": "db"}, None),
        ({"influxDBEnabled": "true", "influxDBIndex": "db"}, "==> createDatabaseInfluxDB took"),
        ({"elasticEnabled": "true"}, "==> createIndexKestrova took"),
    ],
)
def test_connector_setups_start_only_when_switched_on_exactly(relay, body, started):
    # No peer listens at the configured end points: a set-up that starts ends at once, and its
    # timing line (trace level) shows that it ran.
    assert push(relay, {"logLevel": "trace", **body}).status_code == 200
    if started:
        assert wait_for(lambda: started in relay.installation.log_text())
    else:
        time.sleep(1)
        log = relay.installation.log_text()
        assert "==> createDatabaseInfluxDB" not in log and "==> createIndexKestrova" not in log


def test_a_second_start_reuses_the_key_and_applies_the_pushed_record(installation):
    service = installation.start()
    service.token = service.login("/loginComponent")
    key = setting_row(installation, "key")
    assert push(service, {"logLevel": "debug", "maxSize": "oops"}).status_code == 200
    assert service.stop() == 0

    service = installation.start()
    assert setting_row(installation, "key") == key
    service.token = service.login("/loginComponent")
    assert push(service, {"logLevel": "debug"}).status_code == 200  # at debug from the start
    assert service.stop() == 0
    # Applied before the log file takes over: the value that does not parse is reported again.
    assert "initstart - Please check parameter 'maxSize'." in service.stderr
    assert installation.log_text().count('msg="handleSetSetting - push setting"') == 1


def test_a_record_with_awkward_texts_keeps_its_values_now_and_at_the_next_start(installation):
    # Texts cut inside an emoji or typed in a legacy code page, and a deep part nobody reads.
    ui = '{"n":[' * 500 + "1" + "]}" * 500
    body = ('{"description":"caf\xe9 \\ud83d","send2CSVEnabled":"true","maxSize":"10",'
            '"ui":' + ui + '}').encode("latin-1")
    service = installation.start()
    service.token = service.login("/loginComponent")
    answer = push(service, body)
    assert (answer.status_code, answer.text) == (200, SUCCESS)
    result = '{"name":"after-push","status":"OK"}'
    headers = {"Authorization": f"Bearer {service.token}"}
    assert service.post("/solbrane/data2solbraneTcp", headers=headers, data=result).status_code == 200
    csv = installation.root / "data" / "solbrane_dataTcp.csv"
    assert wait_for(lambda: csv.exists() and "after-push" in csv.read_text())
    assert service.stop() == 0

    service = installation.start()
    service.token = service.login("/loginComponent")
    headers = {"Authorization": f"Bearer {service.token}"}
    result = result.replace("after-push", "after-start")
    assert service.post("/solbrane/data2solbraneTcp", headers=headers, data=result).status_code == 200
    assert wait_for(lambda: "after-start" in csv.read_text())
    assert service.stop() == 0
    # Its own values were read: the one number it gives is not reported, then or at the start.
    assert "Please check parameter 'maxSize'" not in installation.log_text() + service.stderr


# The administrators' routes: the stored record read back, and its replacement.

UPDATED = {"code": 200, "message": "Success to update solbrane settings"}
INCOMPLETE = {"code": 400,
              "message": "some settings were not correctly set. Please check the solbrane logfiles."}
VALID_NUMBERS = {"nbDaysBackup": "168", "backupInterval": "24", "concurrencyLimit": "0",
                 "maxSize": "10", "maxBackups": "5", "maxAge": "28", "logCompress": "false",
                 "logLevel": "info", "maxSizeLocalFileSetting": "0", "maxBackupsLocalFileSetting": "0",
                 "maxAgeLocalFileSetting": "0", "logCompressLocalFileSetting": "false"}


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


def read_setting(relay, token=None):
    return relay.get("/api/setting", headers=bearer(token or relay.token))


def update_setting(relay, body, token=None):
    data = body if isinstance(body, (str, bytes)) else json.dumps(body)
    return relay.request("PATCH", "/api/updateSetting", data=data,
                         headers=bearer(token or relay.token))


def members(text):
    """The members of a JSON object text in order, repeated keys included."""
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def test_a_viewer_may_neither_read_nor_update(relay):
    viewer = relay.login(username="adminORL", password=ORL_PASSWORD)
    refused = update_setting(relay, VALID_NUMBERS, viewer)
    assert (refused.status_code, refused.json()) == (401, {"code": 401,
                                                          "message": "Permission denied"})
    refused = read_setting(relay, viewer)
    assert (refused.status_code, refused.json()) == (
        401, {"code": 401, "message": "You don't have the rights to perform this action"})
    assert refused.headers["Content-Type"] == "text/plain; charset=utf-8"
    log = relay.installation.log_text()
    assert "apiUpdateSetting - [adminORL][viewer] You don't have the rights" in log
    assert "apiSetting - [adminORL][viewer] You don't have the rights" in log
    assert setting_row(relay.installation, "setting") is None


def test_the_read_answers_token_expired_in_the_tokens_last_second(relay):
    answer = answer_in_last_second(relay.installation, lambda token: read_setting(relay, token))
    assert (answer.status_code, answer.text) == (200, '{"code":200,"message":"token expired"}')


def test_nothing_stored_reads_as_an_empty_body(relay):
    answer = read_setting(relay)
    assert (answer.status_code, answer.text) == (200, "")


def test_the_update_is_read_back_normalised(relay):
    answer = update_setting(relay, {**VALID_NUMBERS, "name": "relay-1", "splunkIndex": "main"})
    assert answer.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert (answer.status_code, answer.json()) == (200, UPDATED)
    text = read_setting(relay).text
    pairs = members(text)
    assert [key for key, _ in pairs[:3]] == ["user", "group", "lastUpdate"]
    assert pairs[0][1] == "admin" and pairs[1][1] == "admin"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d", pairs[2][1])
    assert [key for key, _ in pairs].count("lastUpdate") == 2 and len(pairs) == 61
    values = dict(pairs)
    assert (values["location"], values["splunkIndex"], values["canopsisPwd"]) == (
        "relay-1", "main", "")
    assert " " not in text.replace(pairs[2][1], "")  # compact


def test_a_description_with_a_quote_and_a_backslash_survives_a_restart(installation):
    description = 'say "hi" from C:\\relay\\'
    service = installation.start()
    service.token = service.login("/loginComponent")
    answer = update_setting(service, {**VALID_NUMBERS, "description": description})
    assert answer.status_code == 200, answer.text
    assert service.stop() == 0

    service = installation.start()
    service.token = service.login("/loginComponent")
    assert dict(members(read_setting(service).text))["description"] == description
    assert service.stop() == 0
    # The stored text was decoded at the start: its numbers are all valid.
    assert "initstart - Please check parameter" not in installation.log_text() + service.stderr


def test_an_invalid_number_is_stored_and_the_connector_values_applied(relay):
    answer = update_setting(relay, {**VALID_NUMBERS, "maxSize": "abc", "send2CSVEnabled": "true"})
    assert (answer.status_code, answer.json()) == (400, INCOMPLETE)
    assert dict(members(read_setting(relay).text))["maxSize"] == "abc"
    log = relay.installation.log_text()
    assert "apiUpdateSetting - Please check parameter 'maxSize'. Make sure value makes sense" in log
    # The result-file switch took effect at once.
    result = '{"name":"after-update","status":"OK"}'
    assert relay.post("/solbrane/data2solbraneTcp", headers=bearer(relay.token),
                      data=result).status_code == 200
    csv = relay.installation.root / "data" / "solbrane_dataTcp.csv"
    assert wait_for(lambda: csv.exists() and "after-update" in csv.read_text())


@pytest.mark.parametrize("body", ["not json", "", '{"maxSize":10}'])
def test_a_body_that_is_no_settings_record_changes_nothing(relay, body):
    answer = update_setting(relay, body)
    assert (answer.status_code, answer.json()) == (400, {
        "code": 400,
        "message": "Failed to update solbrane setting, missing required input values"})
    assert "apiUpdateSetting - [admin][admin] unmarshal with error" in relay.installation.log_text()
    assert setting_row(relay.installation, "setting") is None


def test_the_settings_routes_need_a_token(relay):
    assert relay.request("PATCH", "/api/updateSetting", data="{}").status_code == 401
    assert relay.get("/api/setting").status_code == 401
    assert "apiUpdateSetting" not in relay.installation.log_text()
