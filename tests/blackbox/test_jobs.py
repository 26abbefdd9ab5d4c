"""The periodic jobs the service body adds to its scheduler."""

from conftest import wait_for


def test_the_jobs_are_added_after_the_delay(installation, monkeypatch):
    monkeypatch.setenv("SOLBRANE_JOBS_DELAY", "0")  # the test aid; two minutes otherwise
    installation.start()
    assert wait_for(lambda: "gocronTask - initialized" in installation.log_text(), timeout=15), \
        installation.log_text()
    log = installation.log_text()
    assert "gocronTask - initializing..." in log
    # Default settings: the backup interval is valid, so no job was refused.
    assert "Failed: cron job" not in log
