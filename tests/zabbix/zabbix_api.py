"""A small client of the Zabbix 6.0 JSON-RPC API for the tests (the server of zabbix_env.sh).

    api = ZabbixApi()              # SOLBRANE_ZABBIX_URL, else http://127.0.0.1:8089/api_jsonrpc.php
    api.login()                    # Admin / zabbix
    api.call("host.get", {"output": ["host"]})
    api.hosts(name="solbrane")     # and the other readers below
"""

import os
import time

import requests

DEFAULT_URL = "http://127.0.0.1:{}/api_jsonrpc.php".format(os.environ.get("ZABBIX_WEB_PORT", "8089"))
URL = os.environ.get("SOLBRANE_ZABBIX_URL", DEFAULT_URL)
USERNAME = "Admin"
PASSWORD = "zabbix"
# Item flags: 0 plain, 2 prototype, 4 created by a discovery rule.
FLAG_DISCOVERED = 4


class ZabbixError(Exception):
    """An answer with an "error" member (code, message, data), or one that is not JSON-RPC."""

    def __init__(self, method, error):
        self.method = method
        self.error = error
        if isinstance(error, dict):
            text = f"{error.get('message', '')} {error.get('data', '')}".strip()
        else:
            text = str(error)
        super().__init__(f"{method}: {text}")


class ZabbixApi:
    def __init__(self, url=URL, timeout=10):
        self.url = url
        self.timeout = timeout
        self.token = None
        self._session = requests.Session()
        self._next_id = 1

    def call(self, method, params=None, auth=True):
        """Calls one method and returns its "result"; raises ZabbixError on an error answer.
        A 6.0 server takes the session in the body's "auth" member; apiinfo.version and
        user.login must be sent without it."""
        body = {"jsonrpc": "2.0", "method": method, "params": {} if params is None else params,
                "id": self._next_id}
        self._next_id += 1
        if auth and self.token is not None and method not in ("apiinfo.version", "user.login"):
            body["auth"] = self.token
        answer = self._session.post(self.url, json=body, timeout=self.timeout,
                                    headers={"Content-Type": "application/json-rpc"})
        try:
            decoded = answer.json()
        except ValueError:
            raise ZabbixError(method, f"HTTP {answer.status_code}: {answer.text[:200]}") from None
        if "error" in decoded:
            raise ZabbixError(method, decoded["error"])
        if "result" not in decoded:
            raise ZabbixError(method, f"no result in {decoded!r}")
        return decoded["result"]

    def login(self, username=USERNAME, password=PASSWORD):
        """Logs in (6.x member "username") and keeps the session for later calls."""
        self.token = self.call("user.login", {"username": username, "password": password})
        return self.token

    def logout(self):
        if self.token is not None:
            try:
                self.call("user.logout", [])
            finally:
                self.token = None

    def version(self):
        return self.call("apiinfo.version", [])

    # Readers. `name` filters on the exact technical name; None reads them all.

    def host_groups(self, name=None):
        return self.call("hostgroup.get", _by_name({"output": "extend"}, name))

    def hosts(self, name=None):
        params = {"output": "extend", "selectGroups": "extend", "selectParentTemplates": "extend",
                  "selectMacros": "extend", "selectInterfaces": "extend"}
        return self.call("host.get", _by_name(params, name, field="host"))

    def templates(self, name=None):
        """Templates with their macros (user macros keep their values: they are not secret)."""
        params = {"output": "extend", "selectMacros": "extend", "selectGroups": "extend",
                  "selectHosts": ["hostid", "host"]}
        return self.call("template.get", _by_name(params, name, field="host"))

    def discovery_rules(self, hostids=None, templated=None):
        params = {"output": "extend", "selectFilter": "extend", "selectLLDMacroPaths": "extend",
                  "selectPreprocessing": "extend"}
        if hostids is not None:
            params["hostids"] = hostids
        if templated is not None:
            params["templated"] = templated
        return self.call("discoveryrule.get", params)

    def item_prototypes(self, discoveryids=None, hostids=None):
        params = {"output": "extend", "selectPreprocessing": "extend", "selectTags": "extend"}
        _add_ids(params, discoveryids=discoveryids, hostids=hostids)
        return self.call("itemprototype.get", params)

    def trigger_prototypes(self, discoveryids=None, hostids=None):
        params = {"output": "extend", "expandExpression": True, "selectTags": "extend"}
        _add_ids(params, discoveryids=discoveryids, hostids=hostids)
        return self.call("triggerprototype.get", params)

    def discovered_items(self, hostids=None):
        """Items a discovery rule created, with their last value and state."""
        params = {"output": "extend", "filter": {"flags": FLAG_DISCOVERED},
                  "selectItemDiscovery": "extend"}
        _add_ids(params, hostids=hostids)
        return self.call("item.get", params)

    def problems(self, hostids=None, recent=False):
        """Open problems (and, with recent, those resolved lately), newest first."""
        params = {"output": "extend", "selectTags": "extend", "recent": recent,
                  "sortfield": ["eventid"], "sortorder": "DESC"}
        _add_ids(params, hostids=hostids)
        return self.call("problem.get", params)


def _by_name(params, name, field="name"):
    if name is not None:
        params["filter"] = {field: name}
    return params


def _add_ids(params, **ids):
    for key, value in ids.items():
        if value is not None:
            params[key] = value


def wait_for(read, timeout=120, interval=2):
    """Calls read() until it returns something truthy, then returns that; the last value after
    `timeout` seconds. Zabbix applies configuration and polls on its own schedule."""
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
