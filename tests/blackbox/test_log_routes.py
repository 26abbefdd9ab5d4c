"""The service log routes: the tail of the current log and the zip archive of the log folder."""

import concurrent.futures
import email.utils
import io
import json
import os
import time
import zipfile

import pytest

from conftest import running_relay, wait_for

JSON = "application/json; charset=utf-8"
REFUSED = '{"code":400,"message":"Invalid file name"}'


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    with running_relay(tmp_path_factory.mktemp("relay")) as service:
        service.headers = {"Authorization": "Bearer " + service.login()}
        service.root = service.installation.root
        yield service


def replace_log(relay, content):
    """Truncates the running relay's log to `content`; the relay appends after it."""
    with open(relay.root / "log" / "solbrane.log", "wb") as log:
        log.write(content)


def log_bytes(relay):
    return (relay.root / "log" / "solbrane.log").read_bytes()


def walk_log_folder(root):
    """The files under log/ as the archive should list them: depth first, names in byte order."""
    found = []

    def walk(relative):
        for name in sorted(os.listdir(root / relative), key=os.fsencode):
            path = f"{relative}/{name}"
            if (root / path).is_dir() and not (root / path).is_symlink():
                walk(path)
            elif (root / path).is_file() and not (root / path).is_symlink():
                found.append(path)

    walk("log")
    return found


def test_a_short_log_is_given_whole_with_a_line_feed(relay):
    start = b"time=\"2024-03-01T10:15:00Z\" level=info\n"  # 40 bytes
    replace_log(relay, start)
    answer = relay.get("/partServerlogfile/100", headers=relay.headers)
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Type"] == JSON
    log = log_bytes(relay)
    assert log.startswith(start) and len(log) <= 100
    assert answer.json() == log.decode() + "\n"


@pytest.mark.parametrize("count", ["0", "abc", "-5", "12abc", "99999999999999999999"])
def test_a_count_of_zero_a_text_or_a_negative_count_gives_only_a_line_feed(relay, count):
    answer = relay.get(f"/partServerlogfile/{count}", headers=relay.headers)
    assert (answer.status_code, answer.headers["Content-Type"], answer.text) == \
        (200, JSON, '"\\n"')


def test_the_tail_holds_the_last_bytes_and_a_cut_character_is_replaced(relay):
    replace_log(relay, "line one\nline two: café\n".encode())
    answer = relay.get("/partServerlogfile/2", headers=relay.headers)  # the second byte of é
    assert answer.status_code == 200
    assert answer.text == '"\\ufffd\\n\\n"'
    assert answer.json() == "\ufffd\n\n"
    answer = relay.get("/partServerlogfile/10", headers=relay.headers)
    assert answer.json() == "wo: café\n\n"


def test_the_archive_holds_every_file_of_the_log_folder_in_walk_order(relay):
    (relay.root / "log" / "archive" / "2024").mkdir(parents=True, exist_ok=True)
    (relay.root / "log" / "archive" / "2024" / "old.log").write_text("an old line\n")
    (relay.root / "log" / "archive" / "notes.txt").write_text("notes\n")
    (relay.root / "log" / "solbrane-2024-03-01T09-15-00.000.log").write_text("rotated\n" * 500)
    (relay.root / "log" / "empty").mkdir(exist_ok=True)

    answer = relay.get("/serverlogfiles/logs.zip", headers=relay.headers)
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Type"] == "application/octet-stream"
    assert answer.headers["Content-Description"] == "File Transfer"
    assert answer.headers["Content-Transfer-Encoding"] == "binary"
    assert answer.headers["Content-Disposition"] == 'attachment; filename="logs.zip"'
    assert answer.headers["Content-Length"] == str(len(answer.content))
    stored = relay.root / "log-archives" / "logs.zip"
    assert answer.headers["Last-Modified"] == email.utils.formatdate(
        int(stored.stat().st_mtime), usegmt=True)
    assert answer.content == stored.read_bytes()

    archive = zipfile.ZipFile(io.BytesIO(answer.content))
    assert archive.testzip() is None
    names = archive.namelist()
    assert names == walk_log_folder(relay.root)
    assert names[:3] == ["log/archive/2024/old.log", "log/archive/notes.txt",
                         "log/solbrane-2024-03-01T09-15-00.000.log"]
    assert "log/solbrane.log" in names
    for entry in archive.infolist():
        assert entry.compress_type == zipfile.ZIP_DEFLATED, entry.filename
        assert entry.date_time == (1980, 1, 1, 0, 0, 0), entry.filename
    assert archive.read("log/archive/2024/old.log") == b"an old line\n"
    assert archive.read("log/solbrane-2024-03-01T09-15-00.000.log") == b"rotated\n" * 500
    # The archives live outside the log folder, so none holds another.
    assert not any(name.startswith("log-archives") for name in names)
    assert not any(name.endswith(".zip") for name in names)


def test_a_range_gives_206_with_the_part(relay):
    answer = relay.get("/serverlogfiles/logs.zip", headers={**relay.headers, "Range": "bytes=0-9"})
    assert answer.status_code == 206, answer.text
    whole = (relay.root / "log-archives" / "logs.zip").read_bytes()
    assert answer.headers["Content-Range"] == f"bytes 0-9/{len(whole)}"
    assert answer.content == whole[:10] == b"PK\x03\x04" + whole[4:10]
    assert answer.headers["Content-Disposition"] == 'attachment; filename="logs.zip"'
    answer = relay.get("/serverlogfiles/logs.zip",
                       headers={**relay.headers, "Range": "bytes=999999999-"})
    assert answer.status_code == 416
    assert answer.headers["Content-Range"].startswith("bytes */")


def test_if_modified_since_not_older_than_the_archive_gives_304(relay):
    later = email.utils.formatdate(time.time() + 3600, usegmt=True)
    answer = relay.get("/serverlogfiles/logs.zip",
                       headers={**relay.headers, "If-Modified-Since": later})
    assert (answer.status_code, answer.content) == (304, b"")
    earlier = email.utils.formatdate(time.time() - 3600, usegmt=True)
    answer = relay.get("/serverlogfiles/logs.zip",
                       headers={**relay.headers, "If-Modified-Since": earlier})
    assert answer.status_code == 200


# The last three are longer than the 255 bytes a file name can hold.
@pytest.mark.parametrize("name", ["%2E%2E", "%2E", "a%5Cb", "%5C", "c:logs.zip", "a%0D%0Ab",
                                  "a" * 300, "a" * 256, "%C3%A9" * 128])
def test_a_name_that_is_not_a_plain_file_name_is_refused(relay, name):
    answer = relay.get(f"/serverlogfiles/{name}", headers=relay.headers)
    assert (answer.status_code, answer.text) == (400, REFUSED)


@pytest.mark.parametrize("name, disposition", [
    ("a%3B%20filename%3Devil.exe", 'attachment; filename="a; filename=evil.exe"'),
    ("say%20%22hi%22.zip", 'attachment; filename="say \\"hi\\".zip"'),
    ("journal-%C3%A9t%C3%A9.zip",
     "attachment; filename=\"journal-_t_.zip\"; filename*=UTF-8''journal-%C3%A9t%C3%A9.zip"),
    ("a" * 255, f'attachment; filename="{"a" * 255}"'),
])
def test_the_download_name_is_one_quoted_parameter(relay, name, disposition):
    answer = relay.get(f"/serverlogfiles/{name}", headers=relay.headers)
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Disposition"] == disposition
    assert zipfile.ZipFile(io.BytesIO(answer.content)).testzip() is None


@pytest.mark.parametrize("path", ["/partServerlogfile/100", "/serverlogfiles/logs.zip"])
def test_both_routes_need_a_token(relay, path):
    answer = relay.get(path)
    assert (answer.status_code, answer.text) == \
        (401, '{"code":401,"message":"cookie token is empty"}')


def test_the_archive_folder_keeps_the_ten_newest_archives(relay):
    folder = relay.root / "log-archives"
    for i in range(13):
        assert relay.get(f"/serverlogfiles/bound-{i:02}.zip", headers=relay.headers).status_code \
            == 200
        assert len(list(folder.iterdir())) <= 10
    left = sorted(p.name for p in folder.iterdir())
    assert left == [f"bound-{i:02}.zip" for i in range(3, 13)]
    assert oct(folder.stat().st_mode & 0o777) == oct(0o700)


def test_concurrent_requests_for_one_name_each_get_a_whole_archive(relay):
    def fetch(_):
        answer = relay.get("/serverlogfiles/shared.zip", headers=relay.headers)
        assert answer.status_code == 200
        return zipfile.ZipFile(io.BytesIO(answer.content)).testzip()

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        assert list(pool.map(fetch, range(12))) == [None] * 12
    assert not [p.name for p in (relay.root / "log-archives").iterdir()
                if p.name.startswith(".")]


def test_each_route_writes_its_timing_lines(tmp_path):
    with running_relay(tmp_path) as relay:
        headers = {"Authorization": "Bearer " + relay.login()}
        assert relay.post("/setsetting", headers=headers,
                          data=json.dumps({"logLevel": "trace"})).status_code == 200
        assert relay.get("/partServerlogfile/10", headers=headers).status_code == 200
        assert relay.get("/serverlogfiles/logs.zip", headers=headers).status_code == 200
        names = ("handleGetPartServerLogfile", "handleGetServerLogfiles", "listFiles", "zipMe",
                 "addFileToZip")
        assert wait_for(lambda: all(f'msg="==> {name} took ' in relay.installation.log_text()
                                    for name in names)), relay.installation.log_text()
