"""The HTTPS listener's TLS settings and the request header limit, seen from a client."""

import re
import socket
import subprocess

import pytest

from conftest import Installation

CREDENTIALS = {"adminPassword": "secret1", "adminORLPassword": "secret2"}
CLIENT_TIMEOUT = 20
PING = b"GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
PONG = b'{"message":"pong"}'
ALLOWED_TLS12 = [
    "ECDHE-RSA-AES256-GCM-SHA384",
    "ECDHE-RSA-AES256-SHA",
    "AES256-GCM-SHA384",
    "AES256-SHA",
]


def make_certificate(root):
    pem = root / "config/ssl/certificates/solbrane.pem"
    key = root / "config/ssl/private/solbrane.key"
    for path in (pem, key):
        path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(pem)],
        check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=60,
    )


@pytest.fixture(scope="module")
def https_service(tmp_path_factory):
    # One relay for every handshake: refused handshakes must not disturb it either.
    inst = Installation(tmp_path_factory.mktemp("https"))
    make_certificate(inst.root)
    inst.write_config({"HTTPS": "true", **CREDENTIALS})
    service = inst.start(scheme="https")
    yield service
    inst.cleanup()


def s_client(port, args, request=None):
    """Runs one openssl client; returns (exit status, everything it printed)."""
    command = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *args]
    io = {"stdin": subprocess.DEVNULL} if request is None else {"input": request}
    if request is not None:
        command.append("-ign_eof")  # keep reading the answer after the request is sent
    done = subprocess.run(command, capture_output=True, timeout=CLIENT_TIMEOUT, **io)
    return done.returncode, (done.stdout + done.stderr).decode("latin-1")


def negotiated(output):
    cipher = re.search(r"^New, \S+, Cipher is (\S+)$", output, re.M)
    protocol = re.search(r"^\s*Protocol\s*: (\S+)$", output, re.M)
    return (protocol.group(1) if protocol else None), (cipher.group(1) if cipher else None)


REFUSED = {
    "tls1.1": ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"],
    "tls1.2-aes128-gcm": ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
    "tls1.2-chacha20": ["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"],
    "tls1.3-x25519-only": ["-tls1_3", "-groups", "X25519"],
}


def test_the_token_cookie_is_secure_over_https(https_service):
    for path in ("/login", "/loginComponent"):
        answer = https_service.post(path, json={"username": "admin", "password": "secret1"})
        assert answer.status_code == 200
        assert answer.headers["Set-Cookie"].endswith("; HttpOnly; Secure; SameSite=Strict")
    token = answer.json()["token"]
    refreshed = https_service.get("/refresh_token", headers={"Authorization": "Bearer " + token})
    assert refreshed.headers["Set-Cookie"].endswith("; HttpOnly; Secure; SameSite=Strict")


@pytest.mark.parametrize("args", REFUSED.values(), ids=REFUSED.keys())
def test_handshake_is_refused(https_service, args):
    status, output = s_client(https_service.port, args)
    # The client must really have offered this, or the check proves nothing.
    assert "CONNECTED(" in output, output
    assert not re.search(r"no (protocols|ciphers) available|no cipher match", output), output
    assert status != 0, output
    assert negotiated(output)[1] == "(NONE)", output
    assert https_service.get("/ping").status_code == 200


ACCEPTED = {
    "tls1.2-server-preference": (
        ["-tls1_2", "-cipher", ":".join(reversed(ALLOWED_TLS12))],
        "TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384"),
    **{f"tls1.2-{suite}": (["-tls1_2", "-cipher", suite], "TLSv1.2", suite)
       for suite in ALLOWED_TLS12},
    "alpn-h2": (["-alpn", "h2"], "TLSv1.3", None),
    "tls1.3": (["-tls1_3"], "TLSv1.3", None),
}


@pytest.mark.parametrize("args, protocol, cipher", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_handshake_serves_http11(https_service, args, protocol, cipher):
    status, output = s_client(https_service.port, args, request=PING)
    assert status == 0, output
    got_protocol, got_cipher = negotiated(output)
    assert got_protocol == protocol, output
    if cipher is not None:
        assert got_cipher == cipher, output
    else:
        assert got_cipher.startswith("TLS_"), output
    assert "No ALPN negotiated" in output, output
    assert re.search(r"^HTTP/1\.1 200 OK\r?$", output, re.M), output
    assert PONG.decode() in output, output


def raw_exchange(port, request):
    """Sends a request on a plain socket; returns what came back before the connection ended."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT) as sock:
        try:
            sock.sendall(request)
        except OSError:
            pass  # the relay may answer and close before the whole request is sent
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
    return received


HEADER_BLOCKS = {
    # name: (fields, bytes per field value, served)
    "100KiB-four-fields": (4, 25 * 1024, True),
    # One field is held in at most 64 KiB: a longer one is refused, and only that request.
    "100KiB-one-field": (1, 100 * 1024, False),
    "1.1MiB-one-field": (1, 1100 * 1024, False),
    "1.1MiB-twenty-fields": (20, 55 * 1024, False),
}


@pytest.mark.parametrize("fields, size, served", HEADER_BLOCKS.values(), ids=HEADER_BLOCKS.keys())
def test_header_block_limit(installation, fields, size, served):
    installation.write_config(CREDENTIALS)
    service = installation.start()
    filler = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"a" * size) for i in range(fields))
    answer = raw_exchange(service.port, PING.replace(b"\r\n\r\n", b"\r\n" + filler + b"\r\n"))
    assert service.process.poll() is None, f"the relay ended: {service.process.communicate()}"
    status = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    if served:
        assert status and status.group(1) == b"200", answer[:200]
        assert answer.endswith(PONG), answer[:200]
    else:
        assert status is None or status.group(1) == b"431", answer[:200]
    # The relay still serves after either answer.
    assert service.get("/ping").status_code == 200
