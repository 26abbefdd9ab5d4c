"""A settings push with Zabbix enabled provisions Zabbix over its JSON-RPC API in the background."""

import json
import re

from conftest import ADMIN_PASSWORD, ORL_PASSWORD, recording_collector, wait_for

# What a run sends to a front end that answers every call with an empty 200 (nothing usable):
# every look-up fails, so each is followed by a deletion, and every later step still goes out.
FAILING_RUN = [
    "user.login",
    "host.get", "host.delete",
    "template.get", "template.delete",
    "hostgroup.get", "hostgroup.delete",
    "hostgroup.create", "host.create", "template.create", "hostinterface.get",
    "discoveryrule.create", "itemprototype.create", "itemprototype.create",
    "triggerprototype.create", "triggerprototype.create", "triggerprototype.create",
]


def method_of(body):
    match = re.search(r'"method": ?"([a-z.]+)"', body)
    return match.group(1) if match else body


def test_a_push_with_zabbix_enabled_provisions_zabbix(installation):
    relay = installation.start()
    try:
        token = relay.login("/loginComponent")
        with recording_collector() as (port, bodies):
            pushed = relay.post("/setsetting", headers={"Authorization": f"Bearer {token}"},
                                data=json.dumps({
                                    "name": "pushed-name", "ip": "127.0.0.1",
                                    "port": str(installation.port), "logLevel": "trace",
                                    "zabbixEnabled": "true", "zabbixServer": "127.0.0.1",
                                    "zabbixPort": str(port), "zabbixUser": "Admin",
                                    "zabbixPwd": "zabbix-secret", "zabbixVersion": "5.x",
                                }))
            assert pushed.status_code == 200
            assert wait_for(lambda: len(bodies) >= len(FAILING_RUN), timeout=30), bodies
            assert wait_for(lambda: "==> createZabbixConfig took" in installation.log_text())
            sent = list(bodies)
        assert [method_of(body) for body in sent] == FAILING_RUN

        # The host is named after the name loaded at start-up (none here), not the pushed one.
        assert '"Kestrova solbrane server " ]' in sent[1]
        # The relay logged in to itself as adminORL: the macro holds a token the relay accepts.
        macro = re.search(r'"\{\$KESTROVA_SOLBRANE_TOKEN\}", "value": "([^"]*)"', sent[9])
        relay_token = macro.group(1)
        assert relay_token.count(".") == 2
        read = relay.get("/solbrane/data/allV",
                         headers={"Authorization": f"Bearer {relay_token}"})
        assert read.status_code == 200

        log = installation.log_text()
        assert "getZabbixData - Zabbix's endPoint (127.0.0.1:" in log
        for secret in ("zabbix-secret", ORL_PASSWORD, ADMIN_PASSWORD, relay_token, token):
            assert secret not in log
    finally:
        relay.stop()
