"""The status view: /api/status for administrators, /metrics for any valid token, and the figures
moving as the relay works; the metrics text read by Prometheus's own tools, promtool and a real
Prometheus server scraping the relay on loopback."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest
import requests

from conftest import ORL_PASSWORD, free_port, running_relay, sign_token, wait_for

METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"
RIGHTS = {"code": 401, "message": "You don't have the rights to perform this action"}
# Set by scripts/test.sh, which installs Prometheus: the tests that need it must run, not skip.
REQUIRED = os.environ.get("SOLBRANE_PROMETHEUS_REQUIRED") == "1"
PROMETHEUS_WAIT = 60
STOP_TIMEOUT = 10


def prometheus_tool(name):
    """The path of a Prometheus binary; skips the test without it, unless it is required."""
    found = shutil.which(name)
    if found is None:
        if REQUIRED:
            pytest.fail(f"SOLBRANE_PROMETHEUS_REQUIRED is set but there is no {name} "
                        "(scripts/setup.sh installs package prometheus)")
        pytest.skip(f"{name} is not installed")
    return found


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    with running_relay(tmp_path_factory.mktemp("status")) as service:
        service.admin = {"Authorization": "Bearer " + service.login()}
        service.viewer = {"Authorization": "Bearer " + service.login(
            "/loginComponent", "adminORL", ORL_PASSWORD)}
        service.component = {"Authorization": "Bearer " + service.login("/loginComponent1Year")}
        yield service


def status(relay):
    answer = relay.get("/api/status", headers=relay.admin)
    assert answer.status_code == 200, answer.text
    return answer.json()


def test_administrators_read_the_status_and_others_get_the_rights_answer(relay):
    body = status(relay)
    assert set(body) == {"process", "store", "resultFiles", "outputs", "listener", "tokens",
                         "settings"}
    assert body["process"]["version"] == "v1.0.0"
    assert body["process"]["uptimeSeconds"] >= 0
    assert set(body["store"]) == {"resultsCommitted", "resultsFailed", "lastError", "queueDepth"}
    assert body["store"]["lastError"] is None
    assert body["resultFiles"]["lastError"] is None
    assert set(body["outputs"]) == {"influxdb1", "influxdb2", "splunk", "elasticsearch",
                                    "canopsis"}
    assert body["outputs"]["splunk"] == {
        "delivered": 0, "failed": 0, "dropped": 0, "abandoned": 0, "requests": 0, "batches": 0,
        "largestBatch": 0, "queued": 0, "inFlight": 0}
    assert body["listener"]["connectionsOpen"] >= 1  # this request's own
    assert set(body["listener"]["requestsByClass"]) == {"1xx", "2xx", "3xx", "4xx", "5xx"}
    assert set(body["tokens"]["refused"]) == {"missing", "invalid", "expired", "revoked",
                                              "superseded"}
    assert body["settings"]["appliedBy"] == "start"

    refused = relay.get("/api/status", headers=relay.viewer)
    assert (refused.status_code, refused.json()) == (401, RIGHTS)
    assert "status - [adminORL][viewer] You don't have the rights" in \
        relay.installation.log_text()
    assert relay.get("/api/status").status_code == 401


def test_metrics_answer_any_valid_token_and_no_request_without_one(relay):
    anonymous = relay.get("/metrics")
    assert anonymous.status_code == 401
    assert anonymous.json() == {"code": 401, "message": "cookie token is empty"}
    for headers in (relay.viewer, relay.component, relay.admin):
        answer = relay.get("/metrics", headers=headers)
        assert answer.status_code == 200
        assert answer.headers["Content-Type"] == METRICS_TYPE
        assert 'solbrane_build_info{version="v1.0.0"} 1\n' in answer.text


def test_promtool_accepts_the_metrics_text(relay):
    promtool = prometheus_tool("promtool")
    text = relay.get("/metrics", headers=relay.component).text
    checked = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                             text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert checked.stdout + checked.stderr == ""  # not even a lint remark


def url_result(name):
    return json.dumps({"name": name, "last": "2023-11-14 09:05:00",
                       "timestampEpoch": 1_700_000_000_000, "status": "OK", "location": "Paris",
                       "value": 12.5, "ttl": "30", "msg": "HTTP 200 OK"})


def test_a_stored_result_counts_as_committed(relay):
    before = status(relay)["store"]["resultsCommitted"]
    answer = relay.post("/solbrane/data2solbraneUrl", headers=relay.component,
                        data=url_result("status-probe"))
    assert answer.status_code == 200, answer.text
    assert wait_for(lambda: status(relay)["store"]["resultsCommitted"] == before + 1)
    assert status(relay)["store"]["queueDepth"] == 0


def test_the_figures_follow_what_the_relay_does(relay):
    before = status(relay)
    now = int(time.time())
    expired = sign_token(relay.installation, {"id": "admin", "group": "admin",
                                              "exp": now - 10, "orig_iat": now - 100})
    assert relay.get("/uptime", headers={"Authorization": "Bearer " + expired}).status_code == 401
    assert relay.get("/uptime", headers={"Authorization": "Bearer x.y.z"}).status_code == 401
    assert relay.get("/uptime").status_code == 401

    # A header above the limit, refused before it is read whole.
    with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as sock:
        sock.sendall(b"GET /ping HTTP/1.1\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n")
        assert sock.recv(64).startswith(b"HTTP/1.1 431 ")

    after = status(relay)
    refused = {reason: after["tokens"]["refused"][reason] - before["tokens"]["refused"][reason]
               for reason in before["tokens"]["refused"]}
    assert refused == {"missing": 1, "invalid": 1, "expired": 1, "revoked": 0, "superseded": 0}
    assert after["listener"]["headersRefused"] == before["listener"]["headersRefused"] + 1
    classes = after["listener"]["requestsByClass"]
    assert classes["2xx"] > before["listener"]["requestsByClass"]["2xx"]
    assert classes["4xx"] >= before["listener"]["requestsByClass"]["4xx"] + 4

    pushed = relay.post("/setsetting", headers=relay.component, data=json.dumps({}))
    assert pushed.status_code == 200, pushed.text
    assert status(relay)["settings"]["appliedBy"] == "push"

    metrics = relay.get("/metrics", headers=relay.viewer).text
    assert f'solbrane_tokens_refused_total{{reason="expired"}} ' \
           f'{after["tokens"]["refused"]["expired"]}\n' in metrics
    assert 'solbrane_settings_applied_timestamp_seconds{by="push"} ' in metrics


def query(port, expression):
    answer = requests.get(f"http://127.0.0.1:{port}/api/v1/query",
                          params={"query": expression}, timeout=5)
    answer.raise_for_status()
    return answer.json()["data"]["result"]


def test_a_real_prometheus_scrapes_the_relay(relay, tmp_path):
    binary = prometheus_tool("prometheus")
    token = relay.component["Authorization"].split(" ", 1)[1]
    port = free_port()
    config = tmp_path / "prometheus.yml"
    # JSON is YAML: no YAML library is needed to write the configuration.
    config.write_text(json.dumps({
        "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
        "scrape_configs": [{
            "job_name": "solbrane",
            "metrics_path": "/metrics",
            "authorization": {"type": "Bearer", "credentials": token},
            "static_configs": [{"targets": [f"127.0.0.1:{relay.port}"]}],
        }],
    }))
    log = (tmp_path / "prometheus.log").open("w")
    process = subprocess.Popen(
        [binary, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
         f"--web.listen-address=127.0.0.1:{port}"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=tmp_path)
    try:
        def scraped():
            assert process.poll() is None, (tmp_path / "prometheus.log").read_text()[-3000:]
            try:
                return query(port, 'up{job="solbrane"}') != []
            except requests.RequestException:
                return False

        assert wait_for(scraped, timeout=PROMETHEUS_WAIT), \
            (tmp_path / "prometheus.log").read_text()[-3000:]
        [up] = query(port, 'up{job="solbrane"}')
        assert up["value"][1] == "1"  # the scrape worked: the token passed, the text parsed
        [info] = query(port, "solbrane_build_info")
        assert (info["metric"]["version"], info["value"][1]) == ("v1.0.0", "1")
        [ok] = query(port, 'solbrane_http_requests_total{class="2xx"}')
        assert int(ok["value"][1]) > 0
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()
