"""Connector set-ups and the connection test, against real peers and recording servers."""

import base64
import contextlib
import http.server
import json

from conftest import loopback_server, wait_for
from influx_peer import influx_peer  # noqa: F401  (fixture)

SUCCESS = '"Success: new setting correctly pushed!"'


def test_a_push_creates_the_influxdb_database(installation, influx_peer):  # noqa: F811
    relay = installation.start()
    token = relay.login("/loginComponent")
    body = {
        "logLevel": "debug",
        "influxDBEnabled": "true",
        "influxDBSSL": "false",
        "influxDBServer": "127.0.0.1",
        "influxDBPort": str(influx_peer.port),
        "influxDBUser": influx_peer.user,
        "influxDBPwd": influx_peer.password,
        "influxDBIndex": "probe results",
        "influxDBVersion": "1.x",
    }
    answer = relay.post("/setsetting", data=json.dumps(body),
                        headers={"Authorization": f"Bearer {token}"})
    assert (answer.status_code, answer.text) == (200, SUCCESS)
    assert influx_peer.wait_for_database("probe results"), installation.log_text()
    # The line follows the answer, which may come a moment after the database exists.
    line = ("createDatabaseInfluxDB - Successfully created the InfluxDB kestrova DB "
            f"(127.0.0.1:{influx_peer.port})")
    assert wait_for(lambda: line in installation.log_text()), installation.log_text()


def connection_test(relay, values):
    token = relay.login("/loginComponent")
    return relay.post("/testIntegration", data=json.dumps(values),
                      headers={"Authorization": f"Bearer {token}"}, timeout=30)


def test_the_connection_test_reaches_a_real_influxdb(installation, influx_peer):  # noqa: F811
    relay = installation.start()
    values = {
        "integratedTool": "InfluxDB",
        "influxDBVersion": "1.x",
        "influxDBSSL": "false",
        "influxDBServer": "127.0.0.1",
        "influxDBPort": str(influx_peer.port),
        "influxDBUser": influx_peer.user,
        "influxDBPwd": influx_peer.password,
    }
    end_point = f"127.0.0.1:{influx_peer.port}"
    answer = connection_test(relay, values)
    assert (answer.status_code, answer.text) == (
        200, f" Successfully connect to InfluxDB endPoint {end_point}")
    assert answer.headers["Content-Type"] == "text/plain; charset=utf-8"

    answer = connection_test(relay, dict(values, influxDBPwd="wrong"))
    assert (answer.status_code, answer.text) == (
        500, f" Could not reach InfluxDB endPoint {end_point}")
    assert "wrong" not in installation.log_text()


def test_the_connection_test_needs_a_token(installation):
    relay = installation.start()
    answer = relay.post("/testIntegration", data=json.dumps({"integratedTool": "Splunk"}))
    assert answer.status_code == 401


@contextlib.contextmanager
def recording_elasticsearch():
    """An Elasticsearch on loopback that grants the licence probe and records every request as
    (method, path, Authorization header)."""
    seen = []

    class Elastic(http.server.BaseHTTPRequestHandler):
        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            seen.append((self.command, self.path, self.headers.get("Authorization")))
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        do_GET = do_PUT = answer  # noqa: N815 (the handler's names)

        def log_message(self, *args):
            pass

    with loopback_server(Elastic) as port:
        yield port, seen


def test_a_reached_elasticsearch_gets_its_index_with_the_applied_credentials(installation):
    relay = installation.start()
    with recording_elasticsearch() as (port, seen):
        answer = connection_test(relay, {
            "integratedTool": "Elastic", "elasticServer": "127.0.0.1",
            "elasticPort": str(port), "elasticUser": "tested", "elasticPwd": "secret",
        })
        assert (answer.status_code, answer.text) == (
            200, f" Successfully connect to Elastic endPoint 127.0.0.1:{port}")
        assert wait_for(lambda: len(seen) == 2), seen
    tested = "Basic " + base64.b64encode(b"tested:secret").decode()
    applied = "Basic " + base64.b64encode(b":").decode()  # nothing applied yet: empty values
    assert seen == [("GET", "/_license/basic_status", tested), ("PUT", "/kestrova", applied)]
