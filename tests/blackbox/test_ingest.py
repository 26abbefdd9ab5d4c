"""Probes posting results: decoding, answers, the stored copy and the local result files."""

import json
import time

import pytest

from conftest import recording_collector, stored_bytes, stored_value, wait_for

RESULT = {
    "name": "Home", "last": "2023-11-14 09:05", "timestampEpoch": 1700000000000,
    "status": "OK", "location": "Paris North Gate", "value": 12.5, "ttl": "3",
    "msg": 'said "hi"\nthen', "transactions": {"b": 2, "a": 1.5}, "fcp": {"login": "1523"},
    "1.BestTime": "1", "2.WorstTime": "2", "3.AvgJitter": "3", "4.StdDevJitter": "4",
    "5.CountFailures": "5", "6.DropRate": "6", "1.DNSLookup": "d", "2.TCPConnTime": "t",
    "3.TLSHandshake": "h", "4.ServerTime": "s", "5.ResponseTime": "r", "extra": [1, 2],
}
HEAD = "Home,2023-11-14 09:05,1700000000000,OK,Paris North Gate,"
CSV_MSG = 'said "hi" then'  # a line break in a CSV field is written as a blank
JSON_HEAD = ('{"name":"Home","last":"2023-11-14 09:05","timestampEpoch":"1700000000000",'
             '"status":"OK","location":"Paris North Gate",')
JSON_MSG = '"mg":"said \\"hi\\"\\nthen"'

# route, {file: expected content}
KINDS = {
    "scenario": ("/solbrane/data2solbrane", {
        "solbrane_data.csv": f'{HEAD}12.500000,{CSV_MSG},{{"a":1.5,"b":2}}\n',
        "solbrane_dataDetails.csv": f'{HEAD}12.500000,{CSV_MSG},{{"login":"1523"}},null,null,null\n',
        "solbrane_data.json": f'{JSON_HEAD}"value":"12.500000",{JSON_MSG},"transactions":{{"a":1.5,"b":2}}}}\n',
        "solbrane_dataDetails.json": f'{JSON_HEAD}"value":"12.500000",{JSON_MSG},"fcp":{{"login":"1523"}},"plt":null,"di":null,"nl":null}}\n',
    }),
    "url": ("/solbrane/data2solbraneUrl", {
        "solbrane_dataUrl.csv": f"{HEAD}12.500000,{CSV_MSG}\n",
        "solbrane_dataUrlDetails.csv": f"{HEAD}d,t,h,s,r\n",
        "solbrane_dataUrl.json": f'{JSON_HEAD}"value":"12.500000",{JSON_MSG}}}\n',
        "solbrane_dataUrlDetails.json": f'{JSON_HEAD}"1.DNSLookup":"d","2.TCPConnTime":"t","3.TLSHandshake":"h","4.ServerTime":"s","5.ResponseTime":"r"}}\n',
    }),
    "api": ("/solbrane/data2solbraneApi", {"solbrane_dataApiDetails.csv": f"{HEAD}d,t,h,s,r\n"}),
    "tcp": ("/solbrane/data2solbraneTcp", {
        "solbrane_dataTcp.csv": f"{HEAD}12.500000,{CSV_MSG}\n",
        "solbrane_dataTcpDetails.csv": f"{HEAD}12.50\n",
        "solbrane_dataTcpDetails.json": f'{JSON_HEAD}"ResponseTime":"12.50"}}\n',
    }),
    "ping": ("/solbrane/data2solbranePing", {
        "solbrane_dataPingDetails.csv": f"{HEAD}1,2,3,4,5,6,12.50\n",
        "solbrane_dataPingDetails.json": f'{JSON_HEAD}"BestTime":"1","WorstTime":"2","AvgJitter":"3","StdDevJitter":"4","CountFailures":"5","DropRate":"6","ResponseTime":"12.50"}}\n',
    }),
    "nslookup": ("/solbrane/data2solbraneNslookup",
                 {"solbrane_dataNslookupDetails.csv": f"{HEAD}12.50\n"}),
    "sys": ("/solbrane/sys/data2solbrane2", {
        "solbrane_dataSys.csv": f"{HEAD}12.500000,{CSV_MSG}\n",
        "solbrane_dataSysDetails.json": f'{JSON_HEAD}"ResponseTime":"12.50"}}\n',
    }),
    "db": ("/solbrane/db/data2solbrane2", {"solbrane_dataDbDetails.csv": f"{HEAD}12.50\n"}),
    "db-route-tcp": ("/solbrane/tcp/data2solbrane2",
                     {"solbrane_dataTcpDetails.csv": f"{HEAD}12.50\n"}),
    "db-route-nslookup": ("/solbrane/nslookup/data2solbrane2",
                          {"solbrane_dataNslookup.csv": f"{HEAD}12.500000,{CSV_MSG}\n"}),
    "app": ("/solbrane/data2solbraneApp", {
        "solbrane_dataApp.csv": f"Home,2023-11-14 09:05,1700000000000,OK,{CSV_MSG}\n",
        "solbrane_dataApp.json": '{"name":"Home","last":"2023-11-14 09:05","timestampEpoch":"1700000000000","status":"OK",' + JSON_MSG + "}\n",
    }),
}


@pytest.fixture
def relay(installation):
    service = installation.start()
    service.installation = installation
    service.headers = {"Authorization": "Bearer " + service.login("/loginComponent")}
    answer = service.post("/setsetting", headers=service.headers,
                          data=json.dumps({"send2CSVEnabled": "true", "send2JSONEnabled": "true"}))
    assert answer.status_code == 200, answer.text
    yield service
    service.stop()


@pytest.mark.parametrize("route, files", KINDS.values(), ids=KINDS.keys())
def test_each_kind_is_stored_and_written_to_its_files(relay, route, files):
    body = json.dumps(RESULT)
    answer = relay.post(route, headers=relay.headers, data=body)
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Type"] == "application/json; charset=utf-8"
    assert answer.json() == " metric Point sent and Body data: " + body
    assert "\\u003c" not in answer.text or "<" not in body
    data = relay.installation.root / "data"
    for name, expected in files.items():
        assert wait_for(lambda: (data / name).exists()), name
        assert wait_for(lambda: (data / name).read_text() == expected), (data / name).read_text()
    assert wait_for(lambda: stored_value(relay.installation, "data", "Home") == body)


def test_a_line_break_in_a_field_cannot_forge_a_csv_record(relay):
    forged = 'x\r\nForged,2023-11-14 09:05,1700000000000,OK,Lab,0.000000,injected'
    body = json.dumps({**RESULT, "name": "Forger", "msg": forged})
    assert relay.post("/solbrane/data2solbraneUrl", headers=relay.headers, data=body) \
        .status_code == 200
    csv = relay.installation.root / "data" / "solbrane_dataUrl.csv"
    jsonl = relay.installation.root / "data" / "solbrane_dataUrl.json"
    # Lines are written whole: once the file ends with a line feed, the line is all there.
    assert wait_for(lambda: csv.exists() and csv.read_bytes().endswith(b"\n"))
    assert csv.read_bytes() == (
        b"Forger,2023-11-14 09:05,1700000000000,OK,Paris North Gate,12.500000,"
        b"x  Forged,2023-11-14 09:05,1700000000000,OK,Lab,0.000000,injected\n")
    # The JSON line keeps the message whole, escaped.
    assert wait_for(lambda: jsonl.exists() and jsonl.read_bytes().endswith(b"\n"))
    assert json.loads(jsonl.read_bytes())["mg"] == forged


def test_a_kind_name_outside_the_four_writes_no_file(relay):
    answer = relay.post("/solbrane/mysql/data2solbrane2", headers=relay.headers,
                        data=json.dumps(RESULT))
    assert answer.status_code == 200
    assert wait_for(lambda: stored_value(relay.installation, "data", "Home") is not None)
    assert list((relay.installation.root / "data").iterdir()) == []


REFUSED = ["", "not json", '{"timestampEpoch":"1"}', '{"timestampEpoch":1.5}',
           '{"value":1e400}', '{"transactions":{"a":1,"b":-1e400}}']


@pytest.mark.parametrize("body", REFUSED)
def test_a_body_that_does_not_decode_is_refused(relay, body):
    answer = relay.post("/solbrane/data2solbraneTcp", headers=relay.headers, data=body)
    assert (answer.status_code, answer.json()) == (500, "Failed to unmarshal JSON Perf data")
    assert "data2solbraneTcp - Failed to unmarshall JSON Perf data with err:" in \
        relay.installation.log_text()
    time.sleep(0.3)
    assert list((relay.installation.root / "data").iterdir()) == []


def nested(depth, inner="1"):
    """`inner` under `depth` levels of alternating objects and arrays."""
    opens = "".join('{"n":' if i % 2 == 0 else "[" for i in range(depth))
    closes = "".join("}" if i % 2 == 0 else "]" for i in reversed(range(depth)))
    return opens + inner + closes


# A front end that cut a text inside an emoji, a probe on a Latin-1 code page.
AWKWARD = (b'{"name":"awkward","status":"OK","location":"caf\xe9","msg":"cut \\ud83d",'
           b'"value":1,"ui":' + nested(1000).encode() + b'}')


def test_awkward_texts_are_stored_as_posted_and_written_as_valid_utf8(relay):
    answer = relay.post("/solbrane/data2solbraneTcp", headers=relay.headers, data=AWKWARD)
    assert answer.status_code == 200, answer.text
    assert wait_for(lambda: stored_bytes(relay.installation, "data", "awkward") == AWKWARD)
    data = relay.installation.root / "data"
    csv, lines = data / "solbrane_dataTcp.csv", data / "solbrane_dataTcp.json"
    assert wait_for(lambda: csv.exists() and lines.exists())
    assert wait_for(lambda: csv.read_bytes().endswith(b"\n") and lines.read_bytes().endswith(b"\n"))
    assert csv.read_bytes().decode() == "awkward,,0,OK,caf\ufffd,1.000000,cut \ufffd\n"
    line = json.loads(lines.read_bytes().decode())
    assert (line["location"], line["mg"]) == ("caf\ufffd", "cut \ufffd")


def test_a_hostile_nesting_is_refused_and_the_relay_goes_on(relay):
    for body in ("[" * 100_000 + "]" * 100_000, '{"a":' * 100_000):
        answer = relay.post("/solbrane/data2solbraneTcp", headers=relay.headers, data=body)
        assert (answer.status_code, answer.json()) == (500, "Failed to unmarshal JSON Perf data")
    assert relay.installation.log_text().count(
        "data2solbraneTcp - Failed to unmarshall JSON Perf data with err: invalid JSON: too deep") == 2
    answer = relay.post("/solbrane/data2solbraneTcp", headers=relay.headers,
                        data='{"name":"after"}')
    assert answer.status_code == 200


def test_nanosecond_times_past_the_64_bit_range_wrap_around(relay):
    with recording_collector() as (port, bodies):
        settings = {"splunkEnabled": "true", "splunkSSL": "false",
                    "splunkCollectorServer": "127.0.0.1", "splunkCollectorPort": str(port),
                    "splunkAuthorizationToken": "t", "splunkIndex": "main"}
        assert relay.post("/setsetting", headers=relay.headers,
                          data=json.dumps(settings)).status_code == 200
        # 9,223,372,036,855 ms is the first time whose nanoseconds pass 2^63 - 1.
        for stamp in (9_223_372_036_855, -9_223_372_036_855):
            body = json.dumps({"name": f"far{stamp}", "timestampEpoch": stamp})
            answer = relay.post("/solbrane/data2solbraneTcp", headers=relay.headers, data=body)
            assert answer.status_code == 200
        assert wait_for(lambda: len(bodies) == 2), relay.installation.log_text()[-2000:]
        sent = " ".join(bodies)
        assert '"timestampCreated":-9223372036854551616,' in sent
        assert '"timestampCreated":9223372036854551616,' in sent


def test_markup_in_the_body_is_escaped_in_the_answer_and_kept_in_the_store(relay):
    body = '{"name":"a<b>&c","Status":"x"}'
    answer = relay.post("/solbrane/data2solbraneApp", headers=relay.headers, data=body)
    assert answer.status_code == 200
    assert answer.text == '" metric Point sent and Body data: {\\"name\\":\\"a\\u003cb\\u003e\\u0026c\\",\\"Status\\":\\"x\\"}"'
    assert wait_for(lambda: stored_value(relay.installation, "data", "a<b>&c") == body)


def test_an_empty_name_is_answered_and_not_stored(relay):
    answer = relay.post("/solbrane/data2solbraneUrl", headers=relay.headers, data='{"name":""}')
    assert answer.status_code == 200
    time.sleep(0.3)
    assert stored_value(relay.installation, "data", "") is None


def test_the_minute_sweep_removes_expired_results_only(installation, monkeypatch):
    # The jobs come 5 s after the start, once the results below are in, and the sweep then runs
    # every second rather than every whole minute (test aids).
    monkeypatch.setenv("SOLBRANE_JOBS_DELAY", "5")
    monkeypatch.setenv("SOLBRANE_JOBS_MINUTE", "1")
    relay = installation.start()
    headers = {"Authorization": "Bearer " + relay.login("/loginComponent")}
    assert relay.post("/setsetting", headers=headers,
                      data=json.dumps({"logLevel": "trace"})).status_code == 200
    now_ms = int(time.time() * 1000)
    expired = json.dumps({"name": "gone", "timestampEpoch": now_ms - 1000, "ttl": "0"})
    kept_late = json.dumps({"name": "kept", "timestampEpoch": now_ms, "ttl": "5"})
    expired_awkward = expired.replace('"gone"', '"awkward"')[:-1] + ', "ui": ' + nested(1000) + \
        ', "msg": "caf\xe9 \\ud83d"}'
    for body in (expired, expired.replace("gone", "kept"), kept_late, expired_awkward):
        assert relay.post("/solbrane/data2solbraneTcp", headers=headers,
                          data=body.encode("latin-1")).status_code == 200
    assert wait_for(lambda: stored_value(installation, "data", "kept") == kept_late)
    assert stored_value(installation, "data", "gone") == expired
    # The sweep runs at the next whole second once the jobs are in.
    assert wait_for(lambda: "sweepClean - [data] Deleting from DATA KV key gone"
                    in installation.log_text(), timeout=75), installation.log_text()[-2000:]
    assert wait_for(lambda: stored_value(installation, "data", "gone") is None)
    assert stored_value(installation, "data", "kept") == kept_late
    assert stored_bytes(installation, "data", "awkward") is None
