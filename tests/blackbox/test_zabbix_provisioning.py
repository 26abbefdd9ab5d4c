"""A settings push with Zabbix enabled provisions Zabbix over its JSON-RPC API in the background."""

import http.server
import json
import re
import threading
import time

from conftest import (ADMIN_PASSWORD, ORL_PASSWORD, loopback_server, recording_collector,
                      wait_for)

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


def zabbix_push(installation, port, name="pushed-name"):
    return json.dumps({
        "name": name, "ip": "127.0.0.1", "port": str(installation.port), "logLevel": "trace",
        "zabbixEnabled": "true", "zabbixServer": "127.0.0.1", "zabbixPort": str(port),
        "zabbixUser": "Admin", "zabbixPwd": "zabbix-secret", "zabbixVersion": "5.x",
    })


def test_a_push_with_zabbix_enabled_provisions_zabbix(installation):
    relay = installation.start()
    try:
        token = relay.login("/loginComponent")
        with recording_collector() as (port, bodies):
            pushed = relay.post("/setsetting", headers={"Authorization": f"Bearer {token}"},
                                data=zabbix_push(installation, port))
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


def test_a_burst_of_pushes_provisions_one_run_at_a_time(installation):
    """Runs never overlap, and of the pushes that arrive during a run only the latest runs next:
    a burst costs two runs, not a thread and a run per push."""
    lock = threading.Lock()
    state = {"now": 0, "most": 0, "logins": 0}
    pushed = threading.Event()  # the first run waits at its login until every push is in

    class SlowZabbix(http.server.BaseHTTPRequestHandler):
        def do_POST(self):  # noqa: N802 (the handler's name)
            body = self.rfile.read(int(self.headers["Content-Length"])).decode()
            with lock:
                state["now"] += 1
                state["most"] = max(state["most"], state["now"])
                state["logins"] += method_of(body) == "user.login"
                in_first_run = state["logins"] == 1
            if in_first_run:
                pushed.wait(timeout=4)  # within the relay's 5-second time-out
            time.sleep(0.02)
            with lock:
                state["now"] -= 1
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    relay = installation.start()
    try:
        headers = {"Authorization": f"Bearer {relay.login('/loginComponent')}"}
        with loopback_server(SlowZabbix) as port:
            for _ in range(8):
                assert relay.post("/setsetting", headers=headers,
                                  data=zabbix_push(installation, port)).status_code == 200
            pushed.set()
            assert wait_for(lambda: installation.log_text().count(
                "==> createZabbixConfig took") == 2, timeout=30)
            time.sleep(0.5)  # a third run would have started by now
        assert state["logins"] == 2
        assert state["most"] == 1
        assert installation.log_text().count("==> createZabbixConfig took") == 2
        assert "a newer push replaces a set-up that had not started" in installation.log_text()
    finally:
        relay.stop()
