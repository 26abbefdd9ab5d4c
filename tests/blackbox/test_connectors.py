"""Connector set-ups that a settings push starts, against real peers."""

import json

from conftest import wait_for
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
