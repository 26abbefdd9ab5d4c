"""The API document at /docs/doc.json: valid Swagger 2.0, and in step with the route table."""

import re

import pytest
from swagger_spec_validator.validator20 import validate_spec

from conftest import ORL_PASSWORD, running_relay

TAGS = ["data", "autorization", "admin", "monitoring", "user"]
PUBLIC = {("post", "/api/auth"), ("get", "/api/metrics")}
EXAMPLES = {"200": "success processing request", "400": "status bad request",
            "401": "Unauthorized: cookie token is empty", "500": "server internal error"}


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    with running_relay(tmp_path_factory.mktemp("docs")) as service:
        service.viewer = {"Authorization": "Bearer " + service.login(
            "/loginComponent", "adminORL", ORL_PASSWORD)}
        yield service


@pytest.fixture(scope="module")
def document(relay):
    answer = relay.get("/docs/doc.json")
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == "application/json; charset=utf-8"
    return answer.json()


def operations(document):
    return [(method, path, operation) for path, methods in document["paths"].items()
            for method, operation in methods.items()]


def test_the_document_is_valid_swagger_2(document):
    validate_spec(document)
    assert document["swagger"] == "2.0"
    assert document["info"]["title"] == "Kestrova Solbrane API"
    assert document["info"]["version"] == "1.0"
    assert "/api/auth" in document["info"]["description"]
    # An empty host and base path: the viewer calls the relay that served it.
    assert "host" not in document and "basePath" not in document
    assert document["schemes"] == []
    assert document["securityDefinitions"] == {"ApiKeyAuth": {
        "description": "Insert the token here: Bearer <token>", "type": "apiKey",
        "name": "Authorization", "in": "header"}}


def test_each_operation_is_tagged_secured_and_answered_as_documented(document):
    listed = {(method, path): operation["tags"] for method, path, operation in operations(document)}
    assert listed == {
        ("get", "/api/allKeys"): ["data"], ("get", "/api/allValues"): ["data"],
        ("post", "/api/auth"): ["autorization"],
        ("get", "/api/backupKV"): ["admin"], ("get", "/api/reinitKV"): ["admin"],
        ("get", "/api/setting"): ["admin"], ("patch", "/api/updateSetting"): ["admin"],
        ("get", "/api/reloadCertificatesFolder"): ["admin"],
        ("get", "/api/metrics"): ["monitoring"], ("get", "/api/status"): ["monitoring"],
        ("get", "/metrics"): ["monitoring"],
        ("get", "/api/users"): ["user"], ("post", "/api/users"): ["user"],
        ("patch", "/api/users"): ["user"], ("get", "/api/users/{username}"): ["user"],
        ("delete", "/api/users/{username}"): ["user"],
    }
    assert [tag["name"] for tag in document["tags"]] == TAGS
    for method, path, operation in operations(document):
        secured = operation.get("security") == [{"ApiKeyAuth": []}]
        assert secured == ((method, path) not in PUBLIC), (method, path)
        answers = operation["responses"]
        assert {status: answer["examples"]["application/json"] for status, answer in
                answers.items()} == {status: {"code": int(status), "message": message}
                                     for status, message in EXAMPLES.items()}


def test_the_request_bodies_describe_what_the_routes_read(document):
    def body_of(method, path):
        [parameter] = [p for p in document["paths"][path][method].get("parameters", [])
                       if p["in"] == "body"]
        return document["definitions"][parameter["schema"]["$ref"].rsplit("/", 1)[1]]

    login = body_of("post", "/api/auth")
    assert login["required"] == ["username", "password"]
    user = body_of("post", "/api/users")
    assert body_of("patch", "/api/users") == user
    assert list(user["properties"]) == ["name", "group", "password", "email", "fullName",
                                        "enabled"]
    assert user["required"] == ["name", "group", "password", "enabled"]
    settings = body_of("patch", "/api/updateSetting")
    assert len(settings["properties"]) == 57
    assert {"logLevel", "nbDaysBackup", "zabbixVersion", "canopsisPwd"} <= set(settings["properties"])
    assert all(p == {"type": "string"} for p in settings["properties"].values())


def test_every_documented_operation_is_a_route(relay, document):
    """A viewer's token reaches each route without changing anything: the administrators'
    routes refuse it with their own answer, which is never the not-found answer."""
    for method, path, _ in operations(document):
        concrete = re.sub(r"\{[^}]+\}", "nobody", path)
        answer = relay.request(method.upper(), concrete, headers=relay.viewer, data=b"{}")
        assert "PAGE_NOT_FOUND" not in answer.text, (method, path)
        assert answer.status_code != 404, (method, path)
