"""The outbound client's own certificate, its trust folder and the two reload routes."""

import ssl
import stat
import subprocess

import pytest

from conftest import ORL_PASSWORD, Installation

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
