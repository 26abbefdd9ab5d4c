"""Verbs, the configuration file and the installation directory, seen from the command line."""

import os
import socket
import stat
import subprocess

import pytest

from conftest import ADMIN_PASSWORD, DISPLAY_NAME, wait_until_answering

HELP = (
    "Kestrova solbrane - version v1.0.0\n"
    "The solbrane is the component in charge of integrating the business transaction scenarii's"
    " data to external products. It bundles its own API interface.\n"
    "=== Usage:\n"
    "\thelp: to display this help usage\n"
    "\tuninstall: to uninstall the component from the Windows service. solbrane.exe uninstall\n"
    "\tinstall: to install the component as a Windows service. solbrane.exe install"
    " <webserver_ip>:<webserver_api_port>\n"
    "\tregister: to register the component to the webserver. solbrane.exe register"
    " <webserver_ip>:<webserver_api_port>\n"
    "\tmigrate: to migrate the component to a new IP address. solbrane.exe migrate"
    " <webserver_ip>:<webserver_api_port> <webserver_api_token>\n"
    "\trun: to run the component as a Windows process. solbrane.exe run\n"
    "\tstart: to start the component as a Windows service. solbrane.exe start\n"
    "\tstop: to stop the component as a Windows service. solbrane.exe stop\n"
    "\trestart: to restart the component as a Windows service. solbrane.exe restart\n"
)

TREE = {
    "config": 0o700,
    "config/sec": 0o700,
    "config/ssl": 0o700,
    "config/ssl/certificates": 0o700,
    "config/ssl/private": 0o700,
    "dbs": 0o750,
    "dbs/backup": 0o750,
    "data": 0o750,
}


def bits(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_help_prints_the_usage_and_creates_the_tree(installation):
    done = installation.verb("help")
    assert done.returncode == 0
    assert done.stdout == HELP
    for folder, mode in TREE.items():
        assert bits(installation.root / folder) == mode, folder
    assert not (installation.root / "log").exists()


def test_existing_folders_keep_their_bits(installation):
    (installation.root / "dbs").mkdir(mode=0o777)
    os.chmod(installation.root / "dbs", 0o777)
    assert installation.verb("help").returncode == 0
    assert bits(installation.root / "dbs") == 0o777
    assert bits(installation.root / "dbs/backup") == 0o750


@pytest.mark.parametrize("args", [("run",), (), ("foo",), ("Start",)])
def test_run_no_verb_and_unknown_verbs_serve_until_stopped(installation, args):
    service = installation.start(*args)
    assert service.get("/ping").json() == {"message": "pong"}
    assert service.stop() == 0
    lines = service.stdout.splitlines(keepends=True)
    assert lines[0] == f"Running from directory: {installation.root}.\n"
    assert lines[1].startswith("KestrovaSolbrane API (v1.0.0) running on http://")
    assert lines[1].endswith(f":{installation.port}\n")
    assert lines[-1] == f"Service '{DISPLAY_NAME}' run.\n"

    log = installation.log_text()
    assert 'level=info msg="initstart - OS linux"' in service.stderr
    assert f'msg="Installation directory: {installation.root}"' in log
    assert f"msg=\"Service '{DISPLAY_NAME}' run.\"" in log
    assert bits(installation.root / "log") == 0o755
    assert bits(installation.root / "log/solbrane.log") == 0o600


@pytest.mark.parametrize(
    "raw, reason",
    [
        ('{"HTTPS": true}', 'cannot decode a boolean into key "HTTPS": a string is required'),
        ('{"PortAPI": 8052}', 'cannot decode a number into key "PortAPI": a string is required'),
        ("not json", "invalid JSON: "),
        ("", "unexpected end of JSON input"),
    ],
)
def test_a_configuration_that_does_not_decode_ends_with_status_1(installation, raw, reason):
    installation.write_config(raw=raw)
    done = installation.verb("help")
    assert done.returncode == 1
    decoding = (
        "==> Error decoding the solbrane.json config file. Make sure it is a json file. Error: "
    )
    lines = done.stdout.splitlines()
    assert lines[0].startswith(decoding + reason)
    assert lines[1].startswith("==> Error reading the solbrane.json config file. Error: " + reason)
    assert "level=fatal" in done.stderr


def test_a_configuration_with_awkward_texts_still_starts(installation):
    # Edited on a legacy code page, a text cut inside an emoji, a deep part nobody reads.
    notes = '{"n":[' * 500 + "1" + "]}" * 500
    raw = (f'{{"PortAPI":"{installation.port}","adminPassword":"{ADMIN_PASSWORD}",'
           f'"location":"caf\xe9 \\ud83d","notes":{notes}}}')
    (installation.root / "solbrane.json").write_bytes(raw.encode("latin-1"))
    service = installation.start()
    service.login()
    assert service.stop() == 0


def test_a_missing_configuration_ends_with_status_1(installation):
    (installation.root / "solbrane.json").unlink()
    done = installation.verb("help")
    assert done.returncode == 1
    assert done.stdout == (
        "==> Error reading the solbrane.json config file. Error: open "
        f"{installation.root}/solbrane.json: No such file or directory\n"
    )


def test_configuration_file_is_named_after_the_executable(installation):
    (installation.root / "solbrane.json").unlink()
    renamed = installation.root / "relay.v2"
    installation.exe.rename(renamed)
    (installation.root / "relay.json").write_text('{"PortAPI": "1"}')
    done = subprocess.run([str(renamed), "help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout


def test_https_key_matches_without_case_and_only_exact_true_selects_tls(installation):
    installation.write_config({"https": "true"})
    # The first start in HTTPS mode makes the certificate the TLS listener serves.
    service = installation.start(scheme="https")
    assert service.get("/ping").json() == {"message": "pong"}
    assert service.stop() == 0

    # Without its key the TLS listener cannot start.
    key = installation.root / "config/ssl/private/solbrane.key"
    key.unlink()
    done = installation.verb("run")
    assert done.returncode == 1
    assert "running on https://" in done.stdout
    assert done.stdout.endswith(f"ERROR: open {key}: No such file or directory")
    assert "level=fatal msg=\"ListenAndServe: open " in installation.log_text()

    installation.write_config({"HTTPS": "True"})
    service = installation.start()
    assert service.get("/ping").status_code == 200
    assert service.stop() == 0


def test_a_start_whose_port_a_stranger_took_moves_to_another(installation):
    # What another process on a shared machine does between the harness choosing a free port
    # and the relay binding it.
    taken = installation.port
    with socket.socket() as stranger:
        stranger.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        stranger.bind(("", taken))
        stranger.listen()
        service = installation.start()
        assert installation.port != taken
        assert service.get("/ping").status_code == 200
        assert service.stop() == 0


def test_a_second_instance_on_the_same_port_ends_with_status_1(installation):
    first = installation.start()
    second = installation.verb("run")
    assert second.returncode == 1
    assert second.stdout.endswith(
        f"ERROR: listen tcp :{installation.port}: bind: Address already in use"
    )
    assert (
        f'level=fatal msg="ListenAndServe: listen tcp :{installation.port}: bind: Address already in use"'
        in installation.log_text()
    )
    assert first.get("/ping").status_code == 200
    assert first.stop() == 0


def test_uninstall_of_a_never_installed_service_still_deletes_the_data(installation):
    installation.verb("help")
    for folder in ("config", "data", "dbs", "log"):
        (installation.root / folder).mkdir(exist_ok=True)
        (installation.root / folder / "file").write_text("x")
    done = installation.verb("uninstall")
    assert done.returncode == 0
    assert done.stdout == (
        f"Failed to stop service '{DISPLAY_NAME}': the service is not installed.\n"
        f"Failed to remove service '{DISPLAY_NAME}': the service is not installed.\n"
    )
    for folder in ("config", "data", "dbs", "log"):
        assert not (installation.root / folder).exists(), folder
    assert installation.exe.exists() and (installation.root / "solbrane.json").exists()
    assert "level=error msg=\"Failed to remove 'Kestrova solbrane': the service is not installed.\"" in done.stderr


def test_service_lifecycle_through_the_service_manager(installation):
    def says(done, line):
        assert done.returncode == 0
        assert done.stdout == line

    says(installation.verb("stop"),
         f"Failed to stop service '{DISPLAY_NAME}': the service is not installed.\n")
    # No web server is configured: the registration fails and the service is installed anyway.
    installed = installation.verb("install")
    assert installed.stdout.endswith(
        " / status: Failed\nYou are running on Linux\n"
        f"Service '{DISPLAY_NAME}' installed.\n")
    assert installation.verb("install").stdout.endswith(
        f"Failed to install service '{DISPLAY_NAME}': the service already exists.\n")
    says(installation.verb("stop"),
         f"Failed to stop service '{DISPLAY_NAME}': the service is not running.\n")

    started = installation.verb("start")
    says(started, f"Service '{DISPLAY_NAME}' started.\n")
    assert f"level=info msg=\"Service '{DISPLAY_NAME}' started.\"" in started.stderr
    url = f"http://127.0.0.1:{installation.port}/ping"
    assert wait_until_answering(url).status_code == 200
    says(installation.verb("start"),
         f"Failed to start service '{DISPLAY_NAME}': the service is already running.\n")

    says(installation.verb("restart"), f"Service '{DISPLAY_NAME}' restarted.\n")
    assert wait_until_answering(url).status_code == 200

    says(installation.verb("stop"), f"Service '{DISPLAY_NAME}' stopped.\n")
    says(installation.verb("stop"),
         f"Failed to stop service '{DISPLAY_NAME}': the service is not running.\n")

    removed = installation.verb("uninstall")
    assert removed.stdout == (
        f"Failed to stop service '{DISPLAY_NAME}': the service is not running.\n"
        f"Service '{DISPLAY_NAME}' removed.\n"
    )
    assert f"msg=\"You can now remove the install dir '{installation.root}'.\"" in removed.stderr
    assert not (installation.root / "log").exists()


def test_a_service_that_cannot_start_is_reported_as_not_started(installation):
    blocker = installation.start()
    installation.verb("install")
    done = installation.verb("start")
    assert done.stdout.startswith(
        f"Failed to start service '{DISPLAY_NAME}': the service ended at start with exit status 1"
    )
    assert blocker.stop() == 0
