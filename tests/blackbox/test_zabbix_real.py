"""Against a real Zabbix 6.0 (started by tests/zabbix/zabbix_env.sh): skipped when its API does
not answer, unless SOLBRANE_ZABBIX_REQUIRED=1 (set by scripts/test.sh once it has started one),
where a missing server fails instead of hiding behind a skip."""

import os
import pathlib
import re
import sys

import pytest
import requests

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "zabbix"))

from zabbix_api import URL, ZabbixApi, ZabbixError  # noqa: E402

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
