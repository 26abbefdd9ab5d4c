"""The API viewer under /docs/: its embedded files, the API document, refusals, and the page
loaded by a real browser (headless Chromium)."""

import base64
import contextlib
import hashlib
import html
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest
import requests

from conftest import BINARY, REPO, running_relay, wait_for

PACKAGE = REPO / "web" / "node_modules" / "swagger-ui-dist"
JS = "text/javascript; charset=utf-8"
CSS = "text/css; charset=utf-8"
HTML = "text/html; charset=utf-8"
JSON = "application/json; charset=utf-8"
TEXT = "text/plain; charset=utf-8"

# Every file the page may load, its type, and where its bytes come from.
SERVED = {
    "index.html": (HTML, REPO / "web" / "index.html"),
    "viewer-init.js": (JS, REPO / "web" / "viewer-init.js"),
    "swagger-ui.css": (CSS, PACKAGE / "swagger-ui.css"),
    "index.css": (CSS, PACKAGE / "index.css"),
    "swagger-ui-bundle.js": (JS, PACKAGE / "swagger-ui-bundle.js"),
    "swagger-ui-standalone-preset.js": (JS, PACKAGE / "swagger-ui-standalone-preset.js"),
    "favicon-16x16.png": ("image/png", PACKAGE / "favicon-16x16.png"),
    "favicon-32x32.png": ("image/png", PACKAGE / "favicon-32x32.png"),
    "oauth2-redirect.html": (HTML, PACKAGE / "oauth2-redirect.html"),
    "oauth2-redirect.js": (JS, PACKAGE / "oauth2-redirect.js"),
}

# Targets sent as they stand (no client normalises them) that name nothing served.
NOT_FOUND = [
    "/docs/",
    "/docs/x",
    "/docs/x/../index.html",
    "/docs/x/%2E%2E/index.html",
    "/docs/%2E%2E/docs/index.html",
    "/docs/./index.html",
    "/docs//index.html",
    "/docs/index.html/",
    "/docs/INDEX.HTML",
    "/docs/index.html%00",
    "/docs/swagger-ui-bundle.js.map",
    "/docs/swagger-ui.css.map",
    "/docs/package.json",
    "/docs/index.js",
    "/docs/swagger-initializer.js",
    "/docs/swagger-ui.js",
    "/docs/README.md",
    "/docs/node_modules/swagger-ui-dist/index.html",
    "/docs/swagger-ui-dist/swagger-ui.css",
]


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    with running_relay(tmp_path_factory.mktemp("docs")) as service:
        yield service


def raw_request(service, method, target, headers=None):
    """`method target` sent exactly as given; (status, headers, body bytes)."""
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    try:
        connection.request(method, target, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()
    finally:
        connection.close()


@pytest.mark.parametrize("name", sorted(SERVED))
def test_each_viewer_file_is_served_with_its_type(relay, name):
    content_type, source = SERVED[name]
    answer = relay.get(f"/docs/{name}")
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == content_type
    assert answer.content == source.read_bytes()


def test_the_page_loads_the_viewer_on_the_document_beside_it(relay):
    page = relay.get("/docs/index.html").text
    for name in ("swagger-ui.css", "index.css", "swagger-ui-bundle.js",
                 "swagger-ui-standalone-preset.js", "viewer-init.js"):
        assert f'"{name}"' in page
    init = relay.get("/docs/viewer-init.js").text
    assert 'url: "doc.json"' in init
    assert "deepLinking: true" in init
    assert 'docExpansion: "list"' in init
    assert "defaultModelsExpandDepth: 1" in init


def test_the_api_document_is_served_as_json(relay):
    answer = relay.get("/docs/doc.json")
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == JSON
    document = json.loads(answer.content)
    assert document["swagger"] == "2.0"
    assert document["info"]["title"] == "Kestrova Solbrane API"


def test_the_viewer_needs_no_token(relay):
    for path in ("/docs/index.html", "/docs/doc.json", "/docs/swagger-ui.css"):
        assert relay.get(path, headers={"Authorization": "Bearer not-a-token"}).status_code == 200


@pytest.mark.parametrize("target", NOT_FOUND)
def test_other_names_are_not_found(relay, target):
    status, headers, body = raw_request(relay, "GET", target)
    assert (status, body) == (404, b"Not Found")
    assert headers["Content-Type"] == TEXT


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"])
@pytest.mark.parametrize("target", ["/docs/index.html", "/docs/x", "/docs/doc.json"])
def test_other_methods_are_not_allowed(relay, method, target):
    status, headers, body = raw_request(relay, method, target)
    assert status == 405
    assert body == b""
    assert headers["Content-Length"] == "0"
    assert headers["Allow"] == "GET"


def test_a_wrong_method_elsewhere_still_goes_to_the_not_found_chain(relay):
    # GET of a POST-only route is no route: the token check answers first, then "not found".
    answer = relay.get("/login")
    assert answer.status_code == 401
    token = relay.login()
    answer = relay.get("/login", headers={"Authorization": f"Bearer {token}"})
    assert answer.status_code == 404
    assert answer.json() == {"code": "PAGE_NOT_FOUND", "message": "Page not found"}
    assert relay.post("/ping").status_code == 401


def test_a_copied_binary_alone_serves_the_viewer(installation):
    # The installation holds the copied binary and its configuration only: no web folder.
    assert sorted(p.name for p in installation.root.iterdir()) == ["solbrane", "solbrane.json"]
    service = installation.start()
    for name, (_, source) in SERVED.items():
        served = service.get(f"/docs/{name}").content
        assert hashlib.sha256(served).digest() == hashlib.sha256(source.read_bytes()).digest(), name
    assert not (installation.root / "web").exists()


# --- the page in a real browser ---------------------------------------------------------------

BROWSER_SECONDS = 90  # each browser run is killed after this
VIRTUAL_TIME_MS = 15000  # the page's own time to load and render, network waits excluded


def browser_binary():
    found = shutil.which("chromium") or shutil.which("chromium-browser")
    if found:
        return found
    if os.environ.get("SOLBRANE_BROWSER_REQUIRED"):
        pytest.fail("SOLBRANE_BROWSER_REQUIRED is set but there is no chromium (scripts/setup.sh)")
    pytest.skip("no chromium (scripts/setup.sh installs it)")


def run_browser(browser, profile, url, *args):
    command = [browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--no-default-browser-check", "--disable-dev-shm-usage", "--disable-extensions",
               "--disable-background-networking", "--disable-component-update",
               f"--user-data-dir={profile}", f"--virtual-time-budget={VIRTUAL_TIME_MS}",
               *args, url]
    return subprocess.run(command, capture_output=True, text=True, timeout=BROWSER_SECONDS,
                          stdin=subprocess.DEVNULL)


def screenshot_folder(tmp_path):
    """build-*/screenshots beside the binary under test when it may be written, else tmp_path."""
    folder = BINARY.resolve().parent.parent / "screenshots"
    try:
        folder.mkdir(exist_ok=True)
        return folder
    except OSError:
        return tmp_path


def tag_sections(dom):
    """{tag: [(METHOD, path), ...]} of the operations the page lists under each tag section."""
    sections = {}
    for chunk in dom.split('class="opblock-tag-section')[1:]:
        tag = re.search(r'data-tag="([^"]*)"', chunk)
        if not tag:
            continue
        operations = re.findall(
            r'class="opblock-summary-method">([A-Z]+)</span>.*?data-path="([^"]*)"', chunk)
        sections[html.unescape(tag.group(1))] = [(m, html.unescape(p)) for m, p in operations]
    return sections


def test_a_browser_shows_the_document(relay, tmp_path):
    browser = browser_binary()
    url = f"{relay.url}/docs/index.html"
    # The viewer renders after its scripts and the document arrive: one more try if the first
    # dump came before the title (a loaded machine).
    for _ in range(2):
        dumped = run_browser(browser, tmp_path / "profile", url, "--dump-dom")
        dom = dumped.stdout
        if 'class="title"' in dom:
            break
    assert dumped.returncode == 0, dumped.stderr[-2000:]
    shot = screenshot_folder(tmp_path) / "docs_viewer.png"
    taken = run_browser(browser, tmp_path / "profile", url, f"--screenshot={shot}",
                        "--window-size=1280,2400", "--hide-scrollbars")
    print(f"viewer screenshot: {shot}")
    assert taken.returncode == 0 and shot.exists(), taken.stderr[-2000:]

    title = re.search(r'<h1 class="title">([^<]*)', dom)
    assert title and title.group(1).strip() == "Kestrova Solbrane API", dom[-3000:]
    assert "Failed to load API definition" not in dom
    assert 'class="errors-wrapper"' not in dom

    # The tags and operations of the real API document: they hold once it lists them (with the
    # document that lists no paths yet, only the check that there is nothing to show runs).
    document = relay.get("/docs/doc.json").json()
    sections = tag_sections(dom)
    if not document.get("paths"):
        assert sections == {}
        return
    expected_tags = [tag["name"] for tag in document.get("tags", [])]
    for tag in ("data", "autorization", "admin", "monitoring", "user"):
        assert tag in expected_tags
        assert tag in sections, f"no section for tag {tag}: {sorted(sections)}"
    listed = {operation for operations in sections.values() for operation in operations}
    assert ("GET", "/api/users") in sections["user"]
    assert ("POST", "/api/auth") in listed
    for path, item in document["paths"].items():
        for method in item:
            if method in ("get", "post", "put", "patch", "delete", "head", "options"):
                assert (method.upper(), path) in listed, f"{method.upper()} {path} not listed"
    # Deep links: each operation has its own anchor.
    assert re.search(r'class="opblock-summary-path" data-path="/api/users"><a class="nostyle" '
                     r'href="#/user/[^"]+"', dom)


# --- the page driven as a user would, through the browser's debugging protocol ----------------

PAGE_SECONDS = 30  # the whole walk through the page, from loading it to the answer shown


class DevTools:
    """The smallest client of the browser's debugging protocol: one command at a time, events
    skipped."""

    def __init__(self, socket_url):
        import websocket  # python3-websocket: only this test needs it

        self.socket = websocket.create_connection(socket_url, timeout=10)
        self.last_id = 0

    def send(self, method, params=None):
        self.last_id += 1
        self.socket.send(json.dumps({"id": self.last_id, "method": method,
                                     "params": params or {}}))
        # Events may come first; a stream of them never stands in for the answer for long.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            message = json.loads(self.socket.recv())
            if message.get("id") != self.last_id:
                continue
            if "error" in message:
                raise AssertionError(f"{method}: {message['error']}")
            return message["result"]
        raise AssertionError(f"{method}: no answer in time")

    def evaluate(self, expression):
        """The value of a page expression (a JSON-able one)."""
        result = self.send("Runtime.evaluate", {"expression": expression,
                                                "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        self.socket.close()


def wait_in_page(tools, expression, deadline, what):
    """Polls a page expression until it gives a true value, which it returns; fails at `deadline`
    (a time.monotonic() value)."""
    while time.monotonic() < deadline:
        value = tools.evaluate(expression)
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"not seen in time: {what}")


@contextlib.contextmanager
def debugged_browser(browser, profile):
    """A headless browser on a blank page; yields a DevTools client of that page."""
    profile.mkdir()
    process = subprocess.Popen(
        [browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--no-default-browser-check", "--disable-dev-shm-usage", "--disable-extensions",
         "--disable-background-networking", "--disable-component-update",
         "--remote-debugging-port=0", f"--user-data-dir={profile}", "--window-size=1280,1400",
         "--hide-scrollbars", "about:blank"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    tools = None
    try:
        # The browser writes the port it chose, then the browser target's path, once it listens.
        port_file = profile / "DevToolsActivePort"
        assert wait_for(lambda: len(port_file.read_text().split()) >= 2 if port_file.exists()
                        else False, timeout=PAGE_SECONDS), "the browser wrote no debugging port"
        port = int(port_file.read_text().split()[0])
        targets = requests.get(f"http://127.0.0.1:{port}/json", timeout=10).json()
        page = next(t for t in targets if t["type"] == "page")
        tools = DevTools(page["webSocketDebuggerUrl"])
        yield tools
    finally:
        if tools:
            tools.close()
        # The browser's helper processes share its group: none outlives the test.
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=BROWSER_SECONDS)


# The page actions, as a user does them: buttons found by what they say, text typed into inputs
# in a way the page's own handlers see.
PAGE_HELPERS = r"""
window.__user = {
  button(root, text) {
    return [...root.querySelectorAll("button")].find(b => b.textContent.trim() === text);
  },
  click(root, text) {
    const button = this.button(root, text);
    if (!button) return false;
    button.click();
    return true;
  },
  type(input, value) {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
    input.dispatchEvent(new Event("input", {bubbles: true}));
    return true;
  },
};
true
"""


def test_a_newcomer_authorises_and_lists_the_users_from_the_page(relay, tmp_path):
    browser = browser_binary()
    token = relay.login()
    operation = "document.querySelector('#operations-user-get_api_users')"
    modal = "document.querySelector('.modal-ux')"
    with debugged_browser(browser, tmp_path / "profile") as tools:
        deadline = time.monotonic() + PAGE_SECONDS
        tools.send("Page.navigate", {"url": f"{relay.url}/docs/index.html"})
        wait_in_page(tools, f"!!{operation} && !!document.querySelector('.btn.authorize')",
                     deadline, "the operations and the Authorize button")
        tools.evaluate(PAGE_HELPERS)

        # Authorize: the token, typed as the document tells, into the ApiKeyAuth value.
        assert tools.evaluate("__user.click(document.querySelector('.auth-wrapper'), 'Authorize')")
        wait_in_page(tools, f"!!{modal} && !!{modal}.querySelector('input')", deadline,
                     "the authorisation dialog")
        assert "ApiKeyAuth" in tools.evaluate(f"{modal}.textContent")
        assert tools.evaluate(f"__user.type({modal}.querySelector('.auth-container input'), "
                              f"{json.dumps('Bearer ' + token)})")
        assert tools.evaluate(f"__user.click({modal}, 'Authorize')")
        wait_in_page(tools, f"!!__user.button({modal}, 'Logout')", deadline,
                     "the dialog taking the token")
        assert tools.evaluate(f"__user.click({modal}, 'Close')")
        wait_in_page(tools, f"!{modal}", deadline, "the dialog closed")

        # GET /api/users: opened, tried out, executed.
        assert tools.evaluate(f"{operation}.querySelector('.opblock-summary-control').click() "
                              f"?? true")
        wait_in_page(tools, f"!!__user.button({operation}, 'Try it out')", deadline,
                     "the operation opened")
        assert tools.evaluate(f"__user.click({operation}, 'Try it out')")
        wait_in_page(tools, f"!!__user.button({operation}, 'Execute')", deadline,
                     "the Execute button")
        assert tools.evaluate(f"__user.click({operation}, 'Execute')")
        shown = wait_in_page(tools, f"""(() => {{
              const live = {operation}.querySelector('.live-responses-table');
              const status = live && live.querySelector('tbody .response-col_status');
              const body = live && live.querySelector('.response-col_description pre');
              if (!status || !body || !status.textContent.trim()) return null;
              const curl = {operation}.querySelector('.curl-command');
              const lock = {operation}.querySelector('.authorization__btn');
              return {{status: status.textContent.trim(), body: body.textContent,
                       curl: curl ? curl.textContent : '',
                       lock: lock ? lock.getAttribute('aria-label') : ''}};
            }})()""", deadline, "the live answer")

        tools.evaluate(f"{operation}.scrollIntoView()")
        shot = screenshot_folder(tmp_path) / "docs_viewer_try_it_out.png"
        png = tools.send("Page.captureScreenshot", {"format": "png"})["data"]
        shot.write_bytes(base64.b64decode(png))
        print(f"try-it-out screenshot: {shot}")

    assert shown["status"] == "200", shown
    assert re.search(r'"name":\s*"admin"', shown["body"]), shown
    # The request carried the token given to Authorize, which the operation shows as locked.
    assert f"Authorization: Bearer {token}" in shown["curl"], shown
    assert shown["lock"] == "authorization button locked", shown
    assert f"{relay.url}/api/users" in shown["curl"], shown
