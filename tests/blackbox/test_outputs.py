"""The outputs under load and at a stop: every result of a burst reaching a real peer, the
counters operators read, and what a stop does with deliveries still on their way."""

import concurrent.futures
import json
import re
import socket
import threading
import time

import requests

from conftest import recording_collector, sign_token, wait_for
from influx_peer import influx_peer  # noqa: F401  (fixture)

BURST = 20_000


def url_result(name):
    return json.dumps({
        "name": name, "last": "2023-11-14 09:05:00", "timestampEpoch": 1_700_000_000_000,
        "status": "OK", "location": "Paris North Gate", "value": 1234.5, "ttl": "30",
        "msg": "HTTP 200 OK", "1.DNSLookup": "12.5", "2.TCPConnTime": "20.1",
        "3.TLSHandshake": "45.7", "4.ServerTime": "310.2", "5.ResponseTime": "402.9",
    })


def start(installation, settings):
    relay = installation.start()
    relay.installation = installation
    relay.headers = {"Authorization": "Bearer " + relay.login("/loginComponent")}
    answer = relay.post("/setsetting", headers=relay.headers, data=json.dumps(settings))
    assert answer.status_code == 200, answer.text
    return relay


def post_burst(relay, count, workers=16):
    """Posts `count` URL results from `workers` keep-alive connections; all must be answered."""
    local = threading.local()

    def post(i):
        if not hasattr(local, "session"):
            local.session = requests.Session()
        answer = local.session.post(relay.url + "/solbrane/data2solbraneUrl", timeout=30,
                                    headers=relay.headers, data=url_result(f"burst-{i}"))
        return answer.status_code

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        statuses = list(pool.map(post, range(count), chunksize=200))
    assert statuses.count(200) == count


def output_counters(relay, token=None):
    headers = {"Authorization": "Bearer " + (token or relay.login())}
    return relay.get("/api/outputs", headers=headers)


def test_a_burst_reaches_the_real_influxdb_whole(installation, influx_peer):  # noqa: F811
    relay = start(installation, {
        "influxDBEnabled": "true", "influxDBSSL": "false", "influxDBServer": "127.0.0.1",
        "influxDBPort": str(influx_peer.port), "influxDBUser": influx_peer.user,
        "influxDBPwd": influx_peer.password, "influxDBIndex": "burst", "influxDBVersion": "1.x",
    })
    assert influx_peer.wait_for_database("burst"), installation.log_text()[-2000:]
    post_burst(relay, BURST)

    def stored():
        rows = influx_peer.series("burst", "SELECT count(responseTime) FROM urlResponseTime")
        return rows.get("urlResponseTime", [{}])[0].get("count", 0)

    assert wait_for(lambda: stored() == BURST, timeout=120), (stored(), installation.log_text()[-3000:])
    counters = output_counters(relay).json()["influxdb1"]
    assert counters["delivered"] == BURST, counters
    assert (counters["dropped"], counters["failed"]) == (0, 0), counters
    assert " dropped" not in installation.log_text()
    relay.stop()


def test_the_outputs_route_counts_per_output_for_administrators(installation):
    with recording_collector() as (port, _):
        relay = start(installation, {
            "splunkEnabled": "true", "splunkSSL": "false", "splunkCollectorServer": "127.0.0.1",
            "splunkCollectorPort": str(port), "splunkAuthorizationToken": "t",
            "splunkIndex": "main"})
        for i in range(3):
            answer = relay.post("/solbrane/data2solbraneUrl", headers=relay.headers,
                                data=url_result(f"r{i}"))
            assert answer.status_code == 200
        assert wait_for(lambda: output_counters(relay).json()["splunk"]["delivered"] == 3)
        counters = output_counters(relay).json()
        assert set(counters) == {"influxdb1", "influxdb2", "splunk", "elasticsearch", "canopsis"}
        assert counters["splunk"] == {"delivered": 3, "failed": 0, "dropped": 0, "abandoned": 0,
                                      "requests": 3, "batches": 0, "largestBatch": 1}
        assert counters["elasticsearch"]["requests"] == 0

        now = int(time.time())
        viewer = sign_token(installation, {"id": "adminORL", "group": "viewer",
                                           "orig_iat": now, "exp": now + 600})
        refused = output_counters(relay, viewer)
        assert (refused.status_code, refused.json()) == (
            401, {"code": 401, "message": "You don't have the rights to perform this action"})
        assert "outputs - [adminORL][viewer] You don't have the rights" in installation.log_text()
        relay.stop()


def test_a_stop_lets_deliveries_finish_briefly_then_counts_the_rest(installation):
    # A peer that takes connections into its backlog and never answers.
    hung = socket.socket()
    hung.bind(("127.0.0.1", 0))
    hung.listen(64)
    try:
        relay = start(installation, {
            "elasticEnabled": "true", "elasticSSL": "false", "elasticServer": "127.0.0.1",
            "elasticPort": str(hung.getsockname()[1])})
        for i in range(5):
            answer = relay.post("/solbrane/data2solbraneUrl", headers=relay.headers,
                                data=url_result(f"r{i}"))
            assert answer.status_code == 200
        started = time.monotonic()
        assert relay.stop() == 0
        assert time.monotonic() - started < 4.5  # the grace, not the 5 s time-out of each
        log = installation.log_text()
        abandoned = re.search(r"outbound - elasticsearch: (\d+) deliveries abandoned", log)
        assert abandoned and int(abandoned.group(1)) >= 5, log[-2000:]
        assert "Failed to send data" not in log  # no line per abandoned result
    finally:
        hung.close()
