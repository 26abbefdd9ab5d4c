"""The outbound client's own certificate, its trust folder and the two reload routes."""

import contextlib
import json
import socket
import ssl
import stat
import subprocess
import threading

import pytest

from conftest import ORL_PASSWORD, Installation, running_relay, wait_for

READING_FAILED = '{"code":500,"message":"Issue reading certificates folder"}'
NO_RIGHTS = '{"code":401,"message":"You don\'t have the rights to perform this action"}'


def certificate_text(path):
    return subprocess.run(["openssl", "x509", "-in", str(path), "-noout", "-text"],
                          capture_output=True, text=True, check=True).stdout


@pytest.fixture(scope="module")
def https_relay(tmp_path_factory):
    """A fresh HTTPS installation, whose first start makes the own certificate."""
    inst = Installation(tmp_path_factory.mktemp("outbound"))
    inst.write_config({"HTTPS": "true"})
    service = inst.start(scheme="https")
    service.installation = inst
    yield service
    inst.cleanup()


def test_https_first_start_creates_the_own_certificate(https_relay):
    root = https_relay.installation.root
    pem = root / "config/ssl/certificates/solbrane.pem"
    key = root / "config/ssl/private/solbrane.key"
    for path in (pem, key):
        assert stat.S_IMODE(path.stat().st_mode) == 0o600, path
    assert key.read_text().startswith("-----BEGIN RSA PRIVATE KEY-----")
    text = certificate_text(pem)
    assert "Public-Key: (4096 bit)" in text
    assert "CA:TRUE" in text
    assert "Subject: C = CH" in text or "CN = solbrane" in text
    assert "DNS:solbrane" in text and "IP Address:" in text
    # The listener serves the certificate it made.
    served = ssl.get_server_certificate(("127.0.0.1", https_relay.port))
    assert served.split() == pem.read_text().split()


def test_the_folder_reload_routes(https_relay):
    inst = https_relay.installation
    folder = inst.root / "config/ssl/certificates"
    (folder / "readme.txt").write_text("the web server's certificate goes here\n")
    admin = {"Authorization": "Bearer " + https_relay.login()}
    viewer = {"Authorization": "Bearer " + https_relay.login(username="adminORL",
                                                             password=ORL_PASSWORD)}
    try:
        reload = https_relay.get("/reloadCertificates", headers=viewer)
        assert (reload.status_code, reload.text) == (200, "success")
        assert reload.headers["Content-Type"] == "text/plain; charset=utf-8"

        api = https_relay.get("/api/reloadCertificatesFolder", headers=admin)
        assert (api.status_code, api.text) == (500, READING_FAILED)
        refused = https_relay.get("/api/reloadCertificatesFolder", headers=viewer)
        assert (refused.status_code, refused.text) == (401, NO_RIGHTS)
        assert https_relay.get("/reloadCertificates").status_code == 401  # no token at all

        (folder / "readme.txt").unlink()
        api = https_relay.get("/api/reloadCertificatesFolder", headers=admin)
        assert api.status_code == 200, api.text
        assert api.text == '{"code":200,"message":"Success reloading certificates folder"}'

        folder.rename(folder.with_name("moved"))
        missing = https_relay.get("/reloadCertificates", headers=admin)
        assert missing.status_code == 200
        assert missing.text == f"The certificates folder {folder} is missing"
        api = https_relay.get("/api/reloadCertificatesFolder", headers=admin)
        assert (api.status_code, api.text) == (500, READING_FAILED)
    finally:
        if not folder.exists():
            folder.with_name("moved").rename(folder)

    log = inst.log_text()
    assert "reloadCertificates - No certs appended, using system certs only" in log
    assert "apiReloadCertificatesFolder - [adminORL][viewer] You don't have the rights" in log
    assert f"reloadCertificates - The certificates folder {folder} is missing." in log


def test_a_text_file_in_the_folder_is_reported_at_start_up(tmp_path):
    inst = Installation(tmp_path)
    inst.write_config({"HTTPS": "true"})
    folder = inst.root / "config/ssl/certificates"
    folder.mkdir(parents=True)
    (folder / "readme.txt").write_text("not a certificate\n")
    try:
        inst.start(scheme="https")
        log = inst.log_text()
        assert "initRestClient - No certs appended, using system certs only" in log
        assert (folder / "solbrane.pem").exists()
    finally:
        inst.cleanup()


def test_http_mode_makes_no_certificate(installation):
    installation.start()
    assert not (installation.root / "config/ssl/certificates/solbrane.pem").exists()
    assert not (installation.root / "config/ssl/private/solbrane.key").exists()


# A settings value that, put into a header line as it is, ends the request early and makes the
# peer read a second one of the sender's choosing.
SMUGGLING = "t\r\nContent-Length: 0\r\n\r\nGET /SMUGGLED HTTP/1.1\r\nHost: x\r\nX-Pad:"


@contextlib.contextmanager
def raw_recorder():
    """A TCP listener on loopback that keeps every byte it receives, whatever they are, and
    answers a connection's first bytes with an empty 200 (so that a request that gets through
    succeeds); yields its port and the bytes received so far."""
    received = bytearray()
    lock = threading.Lock()
    stop = threading.Event()
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.2)

    def serve(connection):
        with connection:
            connection.settimeout(0.2)
            answered = False
            while not stop.is_set():
                try:
                    data = connection.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not data:
                    return
                with lock:
                    received.extend(data)
                if not answered:
                    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                    answered = True

    def accept():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=serve, args=(connection,), daemon=True).start()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1], received
    finally:
        stop.set()
        thread.join()
        listener.close()


@pytest.fixture(scope="module")
def plain_relay(tmp_path_factory):
    with running_relay(tmp_path_factory.mktemp("injection")) as relay:
        relay.headers = {"Authorization": "Bearer " + relay.login("/loginComponent")}
        yield relay


def splunk_values(port, **changes):
    return {"splunkSSL": "false", "splunkCollectorServer": "127.0.0.1",
            "splunkCollectorPort": str(port), "splunkIndex": "main",
            "splunkAuthorizationToken": "t", **changes}


@pytest.mark.parametrize("values, reason", [
    (lambda port: splunk_values(port, splunkAuthorizationToken=SMUGGLING),
     'the header \\"Authorization\\" holds a control character'),
    (lambda port: splunk_values(port, splunkAuthorizationToken="t\x00u"),
     'the header \\"Authorization\\" holds a control character'),
    (lambda port: splunk_values(f"{port}/ HTTP/1.1\r\nX-Pad:"),
     "the URL holds a control character or a blank"),
    (lambda port: {"integratedTool": "InfluxDB", "influxDBVersion": "2.x", "influxDBSSL": "false",
                   "influxDBServer": "127.0.0.1", "influxDBPort": str(port),
                   "influxDBOrg": "kestrova", "influxDBToken": SMUGGLING},
     None),  # the reason of the 2.x test is logged at debug level only
], ids=["header-injection", "nul-in-header", "url-injection", "influxdb2-token"])
def test_a_value_with_a_control_character_is_never_sent(plain_relay, values, reason):
    with raw_recorder() as (port, received):
        body = {"integratedTool": "Splunk", **values(port)}
        answer = plain_relay.post("/testIntegration", data=json.dumps(body),
                                  headers=plain_relay.headers, timeout=30)
    assert answer.status_code == 500
    assert answer.text.startswith(" Could not reach "), answer.text
    assert bytes(received) == b""
    log = plain_relay.installation.log_text()
    assert "SMUGGLED" not in log  # the value never reaches the log
    if reason:
        line = [line for line in log.splitlines() if "Could not reach the endPoint" in line][-1]
        assert reason in line, line
        assert "attempts" not in line  # refused at once, never retried


def test_a_pushed_value_with_a_control_character_fails_every_delivery(installation):
    relay = installation.start()
    token = {"Authorization": "Bearer " + relay.login("/loginComponent")}
    with raw_recorder() as (port, received):
        settings = {"splunkEnabled": "true",
                    **splunk_values(port, splunkAuthorizationToken=SMUGGLING)}
        answer = relay.post("/setsetting", data=json.dumps(settings), headers=token)
        assert answer.status_code == 200, answer.text
        result = {"name": "injected", "last": "2023-11-14 09:05:00",
                  "timestampEpoch": 1_700_000_000_000, "status": "OK", "location": "Paris",
                  "value": 12.5, "ttl": "30", "msg": "HTTP 200 OK"}
        answer = relay.post("/solbrane/data2solbraneUrl", data=json.dumps(result), headers=token)
        assert answer.status_code == 200, answer.text
        failure = f"Failed to send data to the endPoint 127.0.0.1:{port} with err"
        assert wait_for(lambda: failure in installation.log_text() or received), received
    assert bytes(received) == b""
    log = installation.log_text()
    line = next(line for line in log.splitlines() if failure in line)
    assert 'the header \\"Authorization\\" holds a control character' in line, line
    assert "SMUGGLED" not in log
