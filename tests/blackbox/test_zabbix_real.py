"""Against a real Zabbix 6.0 (started by tests/zabbix/zabbix_env.sh): skipped when its API does
not answer, unless SOLBRANE_ZABBIX_REQUIRED=1 (set by scripts/test.sh once it has started one),
where a missing server fails instead of hiding behind a skip."""

import json
import os
import pathlib
import re
import sys
import time

import pytest
import requests

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "zabbix"))

from zabbix_api import URL, ZabbixApi, ZabbixError, wait_for  # noqa: E402

from conftest import running_relay  # noqa: E402

REQUIRED = os.environ.get("SOLBRANE_ZABBIX_REQUIRED") == "1"


@pytest.fixture(scope="module")
def zabbix():
    """A session of Admin on the real Zabbix, logged out at the end."""
    api = ZabbixApi(URL)
    try:
        api.login()
    except (requests.RequestException, ZabbixError) as error:
        reason = f"no Zabbix API at {URL} ({error}); start one with tests/zabbix/zabbix_env.sh"
        if REQUIRED:
            pytest.fail(reason)
        pytest.skip(reason)
    yield api
    api.logout()


def test_login_answers_with_a_session(zabbix):
    assert re.fullmatch(r"[0-9a-f]{32}", zabbix.token)
    assert zabbix.call("user.checkAuthentication", {"sessionid": zabbix.token}, auth=False)[
        "username"] == "Admin"


def test_api_is_version_6_0(zabbix):
    assert zabbix.version().startswith("6.0")


# The provisioning proven end to end: a push with Zabbix 6.x enabled makes Zabbix pull the
# stored results from the relay, discover one item per result and raise a problem for a result
# whose status is CRITICAL.

GROUP = "Kestrova servers"
TEMPLATE = "Kestrova by HTTP"
MACRO = "{$KESTROVA_SOLBRANE_TOKEN}"


def result(name, status):
    """A result as a probe feeding Zabbix posts it: besides the record's own keys it carries the
    low-level discovery macros, which the stored copy keeps and Zabbix reads from allV."""
    return json.dumps({"name": name, "last": "2023-11-14 09:05",
                       "timestampEpoch": int(time.time() * 1000), "status": status,
                       "location": "Lab", "value": 1.5, "ttl": "100000", "msg": "probe",
                       "{#NAME}": name, "{#DISPLAYNAME}": name.upper(), "{#STATUS}": status,
                       "{#PROBE}": "probe-1", "{#LOCATION}": "Lab", "{#MONTYPE}": "URL",
                       "{#MSG}": "probe"},
                      separators=(",", ":"))


def remove_earlier_provisioning(zabbix):
    """What an earlier run left in this Zabbix, so that what the tests find is this run's."""
    groups = [g["groupid"] for g in zabbix.host_groups(GROUP)]
    if groups:
        hosts = zabbix.call("host.get", {"output": ["hostid"], "groupids": groups})
        if hosts:
            zabbix.call("host.delete", [h["hostid"] for h in hosts])
    templates = [t["templateid"] for t in zabbix.templates(TEMPLATE)]
    if templates:
        zabbix.call("template.delete", templates)
    if groups:
        zabbix.call("hostgroup.delete", groups)


@pytest.fixture(scope="module")
def provisioned(zabbix, tmp_path_factory):
    """A relay holding two results whose settings push provisioned the real Zabbix. The relay's
    name, part of the Zabbix host name, is the one it loaded at start: it is pushed first and the
    relay started again."""
    with running_relay(tmp_path_factory.mktemp("zabbix-relay")) as first:
        headers = {"Authorization": "Bearer " + first.login()}
        assert first.post("/setsetting", headers=headers,
                          data=json.dumps({"name": "lab-relay"})).status_code == 200
        assert first.stop() == 0
        relay = first.installation.start()
        relay.installation = first.installation
        relay.headers = {"Authorization": "Bearer " + relay.login()}
        for name, status in (("zbx-ok", "OK"), ("zbx-crit", "CRITICAL")):
            answer = relay.post("/solbrane/data2solbraneUrl", headers=relay.headers,
                                data=result(name, status))
            assert answer.status_code == 200, answer.text
        remove_earlier_provisioning(zabbix)
        relay.push = lambda: relay.post("/setsetting", headers=relay.headers, data=json.dumps({
            "name": "lab-relay", "zabbixEnabled": "true", "zabbixVersion": "6.x",
            "zabbixServer": "127.0.0.1", "zabbixPort": URL.split(":")[2].split("/")[0],
            "zabbixUser": "Admin", "zabbixPwd": "zabbix", "zabbixSSL": "false",
            "ip": "127.0.0.1", "port": str(relay.port)}))
        assert relay.push().status_code == 200
        yield relay
        relay.stop()


def provisioned_host(zabbix):
    groups = zabbix.host_groups(GROUP)
    if not groups:
        return None
    hosts = zabbix.call("host.get", {"output": "extend", "groupids": [groups[0]["groupid"]],
                                     "selectParentTemplates": "extend"})
    return hosts[0] if hosts and hosts[0]["parentTemplates"] else None


def test_a_push_provisions_group_host_template_rule_and_prototypes(zabbix, provisioned):
    host = wait_for(lambda: provisioned_host(zabbix), timeout=60)
    assert host, "no host in the group " + GROUP
    assert [t["host"] for t in host["parentTemplates"]] == [TEMPLATE]
    template = zabbix.templates(TEMPLATE)[0]
    macros = {m["macro"]: m["value"] for m in template["macros"]}
    # The macro holds a token of the relay's own, which the relay accepts.
    token = macros[MACRO]
    assert provisioned.get("/uptime", headers={"Authorization": "Bearer " + token}).ok
    rules = zabbix.discovery_rules(hostids=[template["templateid"]])
    assert len(rules) == 1 and rules[0]["url"].endswith(f":{provisioned.port}/solbrane/data/allV")
    assert len(zabbix.item_prototypes(discoveryids=[rules[0]["itemid"]])) == 2
    assert len(zabbix.trigger_prototypes(discoveryids=[rules[0]["itemid"]])) == 3
    log = provisioned.installation.log_text()
    assert token not in log and "zabbix\"" not in log


def test_a_second_push_deletes_and_recreates(zabbix, provisioned):
    first = wait_for(lambda: provisioned_host(zabbix), timeout=60)
    assert provisioned.push().status_code == 200
    second = wait_for(lambda: (lambda h: h if h and h["hostid"] != first["hostid"] else None)(
        provisioned_host(zabbix)), timeout=60)
    assert second, "the host was not created again"
    assert not zabbix.call("host.get", {"hostids": [first["hostid"]]})
    assert len(zabbix.templates(TEMPLATE)) == 1 and len(zabbix.host_groups(GROUP)) == 1


def test_discovery_pulls_allv_and_a_critical_result_raises_a_problem(zabbix, provisioned):
    host = wait_for(lambda: provisioned_host(zabbix), timeout=60)
    hostids = [host["hostid"]]
    def status_items():
        found = {i["name"]: i["lastvalue"] for i in zabbix.discovered_items(hostids=hostids)
                 if i["key_"].startswith("checkStatus[zbx-")}
        return found if len(found) == 2 and all(found.values()) else None

    items = wait_for(status_items, timeout=180, interval=3)
    assert items == {"checkStatus zbx-ok": '"OK"', "checkStatus zbx-crit": '"CRITICAL"'}, items
    print("discovered:", items)
    problems = wait_for(lambda: zabbix.problems(hostids=hostids), timeout=180, interval=3)
    assert problems, "no problem raised for the CRITICAL result"
    print("problems:", [(p["name"], p["severity"]) for p in problems])
    assert any("ZBX-CRIT" in p["name"] and p["severity"] == "4" for p in problems)
    assert not any("ZBX-OK" in p["name"] for p in problems)


@pytest.mark.parametrize("password, status, text", [
    ("zabbix", 200, " Successfully connect to Zabbix endPoint {}"),
    ("wr0ng-Pa55", 500, " Zabbix endPoint {}: Connection error"),
])
def test_the_connection_test_against_the_real_zabbix(provisioned, password, status, text):
    end_point = "127.0.0.1:" + URL.split(":")[2].split("/")[0]
    answer = provisioned.post("/testIntegration", headers=provisioned.headers, data=json.dumps({
        "integratedTool": "Zabbix", "zabbixServer": "127.0.0.1",
        "zabbixPort": end_point.split(":")[1], "zabbixUser": "Admin", "zabbixPwd": password,
        "zabbixVersion": "6.x", "zabbixSSL": "false"}), timeout=60)
    assert (answer.status_code, answer.text) == (status, text.format(end_point))
    assert "wr0ng-Pa55" not in provisioned.installation.log_text()
