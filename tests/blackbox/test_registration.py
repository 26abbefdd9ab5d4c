"""The verbs install, register and migrate, which announce the relay to the management web
server, against a recording web server on loopback (plain HTTP or TLS)."""

import contextlib
import ipaddress
import json
import os
import shutil
import socket

import pytest

from conftest import ADMIN_PASSWORD, DISPLAY_NAME, ORL_PASSWORD, free_port
from webserver_peer import make_certificate, recording_webserver

NAME = "edge probe"
NEW_CERT_TEXT = ("To enabled communication between this component and the webserver, you need to"
                 " update that component IP/port number and reload the webserver's certificates"
                 " store.")
INVALID_ENDPOINTS = ["10.0.0.1", "host.example:8080", "10.0.0.01:8052", "256.0.0.1:80"]

# What each kind of configuration adds to solbrane.json. "untrusted": the web server's
# certificate is not in the trust folder; "insecure": neither, but verification is off.
MODES = {
    "http": {},
    "trusted": {"HTTPS": "true"},
    "untrusted": {"HTTPS": "true"},
    "insecure": {"HTTPS": "true", "webserverInsecureTLS": "true"},
}


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    """The web server's certificate (IP 127.0.0.1) and a ready-made own pair for the relay, which
    spares most cases the making of a 4096-bit key."""
    folder = tmp_path_factory.mktemp("keys")
    return {
        "webserver": make_certificate(folder, "webserver", "IP:127.0.0.1"),
        "solbrane": make_certificate(folder, "solbrane", "DNS:solbrane,IP:127.0.0.1"),
    }


def own_pem(installation):
    return installation.root / "config/ssl/certificates/solbrane.pem"


@contextlib.contextmanager
def web_server(installation, keys, mode, config=None):
    """A recording web server for `mode`, and the installation set up to talk to it: configured
    (a value None drops the key; "EP" and "CLOSED" stand for the server's end point and a port
    nobody listens on), its tree made, the web server trusted or not, and (HTTPS) its own
    certificate in place (the tree is left to the verb in HTTP mode, to save a run)."""
    with recording_webserver(None if mode == "http" else keys["webserver"]) as peer:
        peer.closed = f"127.0.0.1:{free_port()}"
        values = {**MODES[mode], "name": NAME, "webserver": "EP", **(config or {})}
        installation.write_config({k: endpoint(v, peer) for k, v in values.items()
                                   if v is not None})
        if mode != "http":
            assert installation.verb("help").returncode == 0  # makes the tree
        folder = installation.root / "config/ssl"
        if mode == "trusted":
            shutil.copyfile(keys["webserver"][0], folder / "certificates/webserver.pem")
        if mode != "http":
            for source, target in zip(keys["solbrane"], ("certificates/solbrane.pem",
                                                          "private/solbrane.key")):
                shutil.copyfile(source, folder / target)
                os.chmod(folder / target, 0o600)
        yield peer


def endpoint(text, peer):
    return {"EP": peer.endpoint, "CLOSED": peer.closed}.get(text, text)


def expected_output(tokens, root, ep, scheme):
    """The console text for a list of tokens "KIND" or "KIND:value"."""
    lines = {
        "DIR": lambda _: f"Installation directory: {root}.\n",
        "REG": lambda status: (f"\n=> self pre-registering solbrane {NAME} at the webserver:"
                               f" {ep} / status: {status}\n"),
        "CERT": lambda status: f"\n=> self pre-registering certificate status: {status}\n",
        "INVALID": lambda _: (f"Webserver endPoint '{ep}' is not valid: Should be of type"
                              " <ipAddress>:<portNumber>.\n"),
        "UNREACHABLE": lambda _: "Make sure that component can reach the Webserver API endpoint.\n",
        "ADVICE": lambda _: ("You need to copy this component certificate manually on the"
                             " webserver certificates folder.\n"),
        "PLATFORM": lambda _: "You are running on Linux\n",
        "INSTALLED": lambda _: f"Service '{DISPLAY_NAME}' installed.\n",
        "STARTED": lambda _: f"Service '{DISPLAY_NAME}' started.\n",
        "TOKEN": lambda _: "You need to provide a JWT token to perform this action.",
        "PINGFAIL": lambda _: f"pingWebserver - Failed to reach the webserver {scheme}{ep}",
        "REFUSED": lambda _: (f"selfRegisterNewCert - Failed to reach the webserver {scheme}{ep}."
                              " Make sure it is up and running and that the provided token is"
                              " correct."),
        "SENT": lambda _: f"\n=> SUCCESS: {NEW_CERT_TEXT}",
        "COPY": lambda _: ("\n=> You need to copy this component certificate manually on the"
                           f" webserver certificates folder.\n=> {NEW_CERT_TEXT}"),
        "ERROR": lambda text: f"\n=> ERROR: sending new self-signed certificate failed with error: {text}",
    }
    out = []
    for token in tokens.split():
        kind, _, value = token.partition(":")
        out.append(lines[kind](value.replace("_", " ")))
    return "".join(out)


def case_ids(cases, tokens_column):
    """Test ids from the table rows: mode, arguments, what is printed."""
    return [f"{row[0]}-{' '.join(row[1]) or 'no-argument'}-{row[tokens_column] or 'silent'}"
            for row in cases]


def without_warnings(stdout):
    lines = stdout.splitlines(keepends=True)
    warnings = [line for line in lines if line.startswith("WARNING:")]
    return "".join(line for line in lines if not line.startswith("WARNING:")), warnings


ROUTES = {"R": ("POST", "/selfRegister"), "C": ("POST", "/selfRegisterCert/solbrane/{}"),
          "P": ("GET", "/ping"), "N": ("POST", "/selfRegisterNewCert/solbrane/{}")}


def check_exchange(installation, peer, mode, done, routes, name=NAME, token=None):
    """The requests the web server completed (one letter of ROUTES each), their headers and
    bodies, and the warnings that come with switched-off verification."""
    escaped = name.replace(" ", "%20")
    assert [(r.method, r.path) for r in peer.requests] == [
        (ROUTES[c][0], ROUTES[c][1].format(escaped)) for c in routes]
    for request in peer.requests:
        if request.path == "/selfRegister":
            assert request.headers["content-type"] == "application/json"
            assert list(json.loads(request.body))[0] == "name"
        elif request.method == "POST":
            assert request.headers["content-type"] == "text/plain; charset=utf-8"
            assert request.body == own_pem(installation).read_bytes()
        if request.path.startswith("/selfRegisterNewCert/"):
            assert request.headers["authorization"] == f"Bearer {token}"
    warnings = without_warnings(done.stdout)[1]
    if mode == "insecure":
        assert len(warnings) == len(routes)
        assert all("webserverInsecureTLS" in line for line in warnings)
    else:
        assert warnings == []


def logged_warning(installation):
    return any("level=warning" in line and "webserverInsecureTLS" in line
               for line in installation.log_text().splitlines())


# (mode, arguments, answers changed, console tokens, requests completed, service installed)
INSTALL_CASES = [
    ("http", [], {}, "DIR REG:Success PLATFORM INSTALLED", "R", True),
    ("http", [], {"/selfRegister": (500, "oops")}, "DIR REG:Failed PLATFORM INSTALLED", "R", True),
    ("http", ["EP"], {}, "DIR REG:Success PLATFORM INSTALLED", "R", True),
    ("http", ["EP"], {"/selfRegister": (200, " Success\n")},
     "DIR REG:Success PLATFORM INSTALLED", "R", True),
    ("http", ["EP"], {"/selfRegister": (200, "Pending")}, "DIR REG:Pending", "R", False),
    ("http", ["EP"], {"/selfRegister": (500, "Success")}, "DIR REG:Failed UNREACHABLE", "R", False),
    ("http", ["CLOSED"], {}, "DIR REG:Failed UNREACHABLE", "", False),
    *[("http", [arg], {}, "DIR INVALID", "", False) for arg in INVALID_ENDPOINTS],
    ("trusted", [], {}, "DIR REG:Success CERT:Success PLATFORM INSTALLED", "RC", True),
    ("trusted", [], {"/selfRegisterCert/": (500, "Denied")},
     "DIR REG:Success CERT:Denied PLATFORM INSTALLED", "RC", True),
    ("trusted", ["EP"], {}, "DIR REG:Success CERT:Success PLATFORM INSTALLED", "RC", True),
    ("trusted", ["EP"], {"/selfRegisterCert/": (200, "Rejected")},
     "DIR REG:Success CERT:Rejected ADVICE PLATFORM INSTALLED", "RC", True),
    ("trusted", ["EP"], {"/selfRegister": (200, "Pending")}, "DIR REG:Pending", "R", False),
    ("trusted", ["10.0.0.1"], {}, "DIR INVALID", "", False),
    ("untrusted", [], {}, "DIR REG:Failed PLATFORM INSTALLED", "", True),
    ("untrusted", ["EP"], {}, "DIR REG:Failed UNREACHABLE", "", False),
    ("insecure", ["EP"], {}, "DIR REG:Success CERT:Success PLATFORM INSTALLED", "RC", True),
]


@pytest.mark.parametrize("mode, args, answers, tokens, routes, installed", INSTALL_CASES,
                         ids=case_ids(INSTALL_CASES, 3))
def test_install(installation, keys, mode, args, answers, tokens, routes, installed):
    run_and_check(installation, keys, mode, ("install", args), answers, tokens, routes)
    assert (installation.root / "service/KestrovaSolbrane.service").exists() == installed


def run_and_check(installation, keys, mode, command, answers, tokens, routes, before=None):
    """Runs `command` (verb, arguments) against a web server answering `answers`, and checks the
    console text, the requests completed and, with the check off, the logged warning."""
    verb, args = command
    with web_server(installation, keys, mode) as peer:
        if before:
            before(peer)
        peer.answers.update(answers)
        args = [endpoint(a, peer) for a in args]
        done = installation.verb(verb, *args)
    assert done.returncode == 0
    ep = args[0] if args else peer.endpoint
    assert without_warnings(done.stdout)[0] == expected_output(
        tokens, installation.root, ep, peer.scheme)
    check_exchange(installation, peer, mode, done, routes)
    if mode == "insecure":
        assert logged_warning(installation)


def test_a_second_install_reports_the_existing_service(installation, keys):
    with web_server(installation, keys, "http") as peer:
        installation.verb("install")
        done = installation.verb("install", peer.endpoint)
    assert without_warnings(done.stdout)[0] == expected_output(
        "DIR REG:Success PLATFORM", installation.root, peer.endpoint, peer.scheme
    ) + f"Failed to install service '{DISPLAY_NAME}': the service already exists.\n"


# (mode, arguments, answers changed, console tokens, requests completed); the service is
# installed beforehand, and runs afterwards, exactly when STARTED is printed.
REGISTER_CASES = [
    ("http", [], {}, "REG:Success", "R"),
    ("http", [], {"/selfRegister": (500, "")}, "REG:Failed", "R"),
    ("http", ["EP"], {}, "REG:Success", "R"),
    ("http", ["EP"], {"/selfRegister": (200, " Success\n")}, "REG:Success", "R"),
    ("http", ["EP"], {"/selfRegister": (500, "")}, "REG:Failed UNREACHABLE", "R"),
    ("http", ["EP"], {"/selfRegister": (200, "Pending")}, "REG:Pending UNREACHABLE", "R"),
    ("http", ["CLOSED"], {}, "REG:Failed UNREACHABLE", ""),
    ("http", ["host.example:8080"], {}, "INVALID", ""),
    ("trusted", [], {}, "REG:Success CERT:Success", "RC"),
    ("trusted", [], {"/selfRegisterCert/": (200, "Rejected")},
     "REG:Success CERT:Rejected ADVICE", "RC"),
    ("trusted", ["EP"], {}, "REG:Success CERT:Success STARTED", "RC"),
    ("trusted", ["EP"], {"/selfRegisterCert/": (200, " Success\n")},
     "REG:Success CERT:Success STARTED", "RC"),
    ("trusted", ["EP"], {"/selfRegisterCert/": (500, "Denied")},
     "REG:Success CERT:Denied ADVICE", "RC"),
    ("trusted", ["EP"], {"/selfRegister": (200, "Pending")}, "REG:Pending UNREACHABLE", "R"),
    ("trusted", ["256.0.0.1:80"], {}, "INVALID", ""),
    ("untrusted", [], {}, "REG:Failed", ""),
    ("untrusted", ["EP"], {}, "REG:Failed UNREACHABLE", ""),
    ("insecure", ["EP"], {}, "REG:Success CERT:Success STARTED", "RC"),
]


@pytest.mark.parametrize("mode, args, answers, tokens, routes", REGISTER_CASES,
                         ids=case_ids(REGISTER_CASES, 3))
def test_register(installation, keys, mode, args, answers, tokens, routes):
    def install_first(peer):
        if "STARTED" in tokens:  # else a start would show as a failure to start
            installation.verb("install")
            peer.requests.clear()

    run_and_check(installation, keys, mode, ("register", args), answers, tokens, routes,
                  before=install_first)
    pid_file = installation.root / "service/KestrovaSolbrane.pid"
    assert pid_file.exists() == ("STARTED" in tokens)
    if pid_file.exists():
        os.kill(int(pid_file.read_text()), 0)  # alive


# (mode, arguments, configuration changed, answers changed, console tokens, requests
# completed, token the web server should see)
MIGRATE_CASES = [
    ("http", [], {}, {}, "TOKEN", "", None),
    ("http", ["tok"], {}, {}, "", "P", None),
    ("http", [""], {}, {}, "TOKEN", "", None),
    ("http", ["EP", "tok"], {}, {}, "", "P", None),
    ("http", ["EP", ""], {}, {}, "TOKEN", "", None),
    ("http", ["10.0.0.01:8052", "tok"], {}, {}, "INVALID", "", None),
    ("http", ["tok"], {"webserver": "CLOSED"}, {}, "PINGFAIL", "", None),
    ("http", ["CLOSED", "tok"], {}, {}, "PINGFAIL UNREACHABLE", "", None),
    ("http", ["EP", "tok"], {}, {"/ping": (200, '{"message":"busy"}')}, "UNREACHABLE", "P", None),
    ("trusted", [], {}, {}, "TOKEN", "", None),
    ("trusted", ["10.0.0.1:8443"], {}, {}, "SENT", "PN", "10.0.0.1:8443"),
    ("trusted", ["EP", "tok"], {}, {}, "SENT", "PN", "tok"),
    ("trusted", ["EP", "tok"], {"name": None}, {"/selfRegisterNewCert/": (200, " Success\n")},
     "SENT", "PN", "tok"),
    ("trusted", ["EP", "tok"], {}, {"/selfRegisterNewCert/": (200, "Queued")}, "COPY", "PN", "tok"),
    ("trusted", ["EP", "tok"], {}, {"/selfRegisterNewCert/": (401, "bad token")},
     "REFUSED ERROR:bad_token", "PN", "tok"),
    ("trusted", ["EP", "tok"], {}, {"/ping": (200, "pong")}, "UNREACHABLE", "P", None),
    ("untrusted", ["EP", "tok"], {}, {}, "PINGFAIL UNREACHABLE", "", None),
    ("insecure", ["EP", "tok"], {}, {}, "SENT", "PN", "tok"),
]


@pytest.mark.parametrize("mode, args, config, answers, tokens, routes, token", MIGRATE_CASES,
                         ids=case_ids(MIGRATE_CASES, 4))
def test_migrate(installation, keys, mode, args, config, answers, tokens, routes, token):
    with web_server(installation, keys, mode, config) as peer:
        peer.answers.update(answers)
        before = own_pem(installation).read_bytes() if mode != "http" else None
        args = [endpoint(a, peer) for a in args]
        done = installation.verb("migrate", *args)
    assert done.returncode == 0
    ep = args[0] if len(args) == 2 else endpoint(config.get("webserver", "EP"), peer)
    assert without_warnings(done.stdout)[0] == expected_output(
        tokens, installation.root, ep, peer.scheme)
    check_exchange(installation, peer, mode, done, routes,
                   name="" if "name" in config else NAME, token=token)
    if "N" in routes:
        assert own_pem(installation).read_bytes() != before  # a new pair was made
    if mode == "http":
        assert not own_pem(installation).exists()


def local_address(text):
    if text == "localhost":
        return True
    with contextlib.suppress(ValueError):
        return ipaddress.ip_address(text).version == 4
    return False


# (configuration, expected values of the body; LOCAL: the relay's own address)
BODY_CASES = [
    ({"ip": "10.1.2.3", "description": 'a "quoted" word', "location": "rack 4"},
     {"ip": "10.1.2.3", "description": 'a "quoted" word', "location": "rack 4"}),
    ({"ip": "10.1.2.3:8052"}, {"ip": "LOCAL"}),
    ({"ip": "host.example"}, {"ip": "LOCAL"}),
    ({"name": None, "ip": None}, {"name": socket.gethostname(), "ip": "LOCAL"}),
    ({"PortAPI": None}, {"port": "8052"}),
]


@pytest.mark.parametrize("config, expected", BODY_CASES, ids=[
    "dotted-ip-and-a-quote", "ip-with-a-port", "ip-a-host-name", "no-name-no-ip", "no-port"])
def test_registration_body(installation, keys, config, expected):
    with web_server(installation, keys, "http", config) as peer:
        if "PortAPI" in config:  # written without it: the relay does not listen in a verb
            values = {"adminPassword": ADMIN_PASSWORD, "adminORLPassword": ORL_PASSWORD,
                      "name": NAME, "webserver": peer.endpoint}
            installation.write_config(raw=json.dumps(values))
        done = installation.verb("register", peer.endpoint)
    assert done.returncode == 0
    assert [r.path for r in peer.requests] == ["/selfRegister"], done.stdout
    request = peer.requests[0]
    body = json.loads(request.body, object_pairs_hook=list)
    assert [key for key, _ in body] == ["name", "os", "typeServer", "ip", "port", "description",
                                        "location"]
    values = dict(body)
    assert all(isinstance(value, str) for value in values.values())
    wanted = {"name": NAME, "os": "linux", "typeServer": "solbrane",
              "ip": "LOCAL", "port": str(installation.port), "description": "", "location": "",
              **expected}
    if wanted["ip"] == "LOCAL":
        assert values["ip"] != config.get("ip") and local_address(values["ip"]), values["ip"]
        wanted["ip"] = values["ip"]
    assert values == wanted


@pytest.mark.parametrize("verb, tokens", [("register", "REG:Success"), ("migrate", "TOKEN")])
def test_register_and_migrate_stop_a_running_service_silently(installation, keys, verb, tokens):
    with web_server(installation, keys, "http") as peer:
        installation.verb("install")
        assert installation.verb("start").stdout == f"Service '{DISPLAY_NAME}' started.\n"
        done = installation.verb(verb)
    assert done.stdout == expected_output(tokens, installation.root, peer.endpoint, peer.scheme)
    assert installation.verb("stop").stdout == (
        f"Failed to stop service '{DISPLAY_NAME}': the service is not running.\n")
