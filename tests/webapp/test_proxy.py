"""The sign-in web application as examples/webapp/README.md deploys it for
production: nginx terminating HTTPS (examples/webapp/deploy/nginx.conf) in
front of gunicorn with the README's production settings, on SQLite and on
PostgreSQL, driven by headless Chromium that trusts the test's certificate
authority, and by plain HTTPS where a browser cannot send what the test
needs. On PostgreSQL, nginx also balances over two gunicorn instances, each
with an instance folder of its own, as on two machines.

The deployment's fixtures are in proxy_deployment.py.
"""

from __future__ import annotations

import dataclasses
import http.client
import os
import pwd
import re
import signal
import socket
import ssl
import subprocess
import urllib.parse

import pytest
import requests

from conftest import raw_head
from proxy_deployment import (HOST, Deployment, Instance, deploy, needs_nginx, smtp_sink,  # noqa: F401
                              start_nginx, stop_nginx, stop_process)
from test_browser import csrf_of, launch, playwright, run_at_once  # noqa: F401

pytest.importorskip("playwright", reason="the browser test runs in tools/webapp-check.sh")
from playwright.sync_api import Error as PlaywrightError, expect  # noqa: E402

pytestmark = needs_nginx
NEW_PASSWORD = "a brand new passphrase"
SECURITY_HEADERS = ["Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options", "Referrer-Policy",
                    "Cache-Control", "Strict-Transport-Security"]


@pytest.fixture(scope="module")
def trusting_browser(playwright, trusting_home):
    """Chromium with a HOME whose NSS database trusts the test's authority;
    it ignores no certificate error."""
    browser = launch(playwright, home=trusting_home)
    yield browser
    browser.close()


@pytest.fixture
def page(trusting_browser):
    """A fresh profile's page; requests that would leave 127.0.0.1 are stopped
    and recorded in ``page.off_site``."""
    context = trusting_browser.new_context(viewport={"width": 480, "height": 640})
    off_site: list[str] = []

    def stop(route):
        off_site.append(route.request.url)
        route.abort()

    context.route(re.compile(r"^(?!https?://127\.0\.0\.1:\d+/)(?!about:)(?!data:)"), stop)
    page = context.new_page()
    page.off_site = off_site
    yield page
    context.close()


def sign_in(page, deployment: Deployment, password: str | None = None) -> None:
    page.goto(deployment.url + "sign-in")
    page.fill("input[name=username]", deployment.user)
    page.fill("input[name=password]", password or deployment.password)
    page.click("button[type=submit]")


def expect_sign_in_page(page, deployment: Deployment) -> None:
    expect(page).to_have_url(re.compile(re.escape(deployment.url + "sign-in")))
    expect(page.locator("h1")).to_have_text("Sign in")


def https_session(deployment: Deployment) -> requests.Session:
    """A client that trusts the test's authority and, as a browser does under
    the application's referrer policy, names the page a form came from."""
    session = requests.Session()
    session.trust_env = False
    session.verify = str(deployment.ca)
    session.headers["Referer"] = deployment.url
    return session


def post_form(session, deployment: Deployment, path: str, form_path: str | None = None, **fields):
    form = session.get(deployment.url + (form_path or path).lstrip("/"))
    return session.post(deployment.url + path.lstrip("/"), data={"csrf_token": csrf_of(form.text), **fields},
                        allow_redirects=False)


def http_sign_in(deployment: Deployment, user: str | None = None, password: str | None = None):
    """Signs in on a fresh session; answers the session and the sign-in's answer."""
    session = https_session(deployment)
    answer = post_form(session, deployment, "sign-in", username=user or deployment.user,
                       password=password or deployment.password, state="/profile")
    return session, answer


# The flows in Chromium, through the proxy.

def test_chromium_refuses_the_site_without_the_authority(playwright, deploy, tmp_path):
    # The trust comes from the NSS database alone: a browser without it
    # gets a certificate error, and no test ignores one.
    deployment = deploy(f"sqlite:///{tmp_path / 'users.sqlite3'}")
    browser = launch(playwright, home=tmp_path)
    try:
        with pytest.raises(PlaywrightError, match="ERR_CERT_AUTHORITY_INVALID"):
            browser.new_page().goto(deployment.url + "sign-in")
    finally:
        browser.close()


def test_sign_in_callback_and_sign_out_through_the_proxy(page, deploy, database_url):
    deployment = deploy(database_url)
    # Plain HTTP is sent on to the HTTPS address.
    page.goto(f"http://{HOST}:{deployment.nginx.http_port}/profile")
    expect_sign_in_page(page, deployment)
    answer = page.goto(deployment.url)
    assert answer.headers["strict-transport-security"] == "max-age=63072000; includeSubDomains"
    expect_sign_in_page(page, deployment)
    sign_in(page, deployment)
    expect(page).to_have_url(deployment.url + "profile")
    expect(page.locator("h1")).to_contain_text("Signed in as")
    expect(page.locator("#profile")).to_contain_text(deployment.email)
    cookies = page.context.cookies()
    assert cookies and all(cookie["secure"] for cookie in cookies)

    page.click("text=Sign out")
    expect_sign_in_page(page, deployment)
    page.goto(deployment.url + "profile")
    expect_sign_in_page(page, deployment)
    assert page.off_site == []
    log = deployment.nginx.access_lines()
    assert any(re.search(r'"POST /sign-in HTTP/1\.1" 302 ', line) for line in log)
    assert any(re.search(r'"GET /callback\?\[masked\] HTTP/1\.1" 302 ', line) for line in log)
    assert any(re.search(r'"POST /sign-out HTTP/1\.1" 302 ', line) for line in log)


def test_password_reset_through_the_proxy(page, deploy, database_url, smtp_sink):
    deployment = deploy(database_url)
    page.goto(deployment.url + "sign-in")
    page.click("text=Forgot your password?")
    page.fill("input[name=username]", deployment.user)
    page.click("button[type=submit]")
    expect(page.locator("h1")).to_have_text("Check your mailbox")
    link = smtp_sink.new_link(deployment.email, 0)
    assert link.startswith(deployment.url + "reset/new?token=")

    page.goto(link)
    expect(page.locator("h1")).to_have_text("Choose a new password")
    page.fill("input[name=password]", NEW_PASSWORD)
    page.fill("input[name=confirm]", NEW_PASSWORD)
    page.click("button[type=submit]")
    expect(page.locator("h1")).to_have_text("Password changed")

    sign_in(page, deployment)
    expect(page.locator("#refusal")).to_contain_text("Wrong user name or password.")
    sign_in(page, deployment, password=NEW_PASSWORD)
    expect(page).to_have_url(deployment.url + "profile")
    page.goto(link)
    expect(page.locator("#refusal")).to_contain_text("This reset link is not valid any more.")
    # The README's production block leaves the demo mailbox off: the mail
    # went by SMTP, and /mailbox is not there, although the browser's
    # address, which the proxy forwards, is the loopback one.
    assert page.goto(deployment.url + "mailbox?to=" + deployment.user).status == 404
    expect(page.locator("body")).to_contain_text("There is no such page.")
    assert page.off_site == []
    assert any(re.search(r'"POST /reset/new HTTP/1\.1" 200 ', line) for line in deployment.nginx.access_lines())


# What the proxy answers itself.

def raw_request(deployment: Deployment, request: bytes) -> tuple[int, dict[str, str]]:
    """Sends ``request`` over TLS as it is; answers the status and headers."""
    context = ssl.create_default_context(cafile=str(deployment.ca))
    with socket.create_connection((HOST, deployment.nginx.port), timeout=20) as raw, \
            context.wrap_socket(raw, server_hostname=HOST) as connection:
        head = raw_head(connection, request)
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return int(head[0].split()[1]), headers


def request_bytes(host: str, method: str, target: str, headers: str = "", body: bytes = b"") -> bytes:
    return f"{method} {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n{headers}\r\n".encode() + body


def chunked(size: int) -> bytes:
    return b"".join(b"%x\r\n%s\r\n" % (4096, b"x" * 4096) for _ in range(size // 4096)) + b"0\r\n\r\n"


ERROR_ANSWERS = [
    # nginx's own: a body over the limit, by its length and chunked.
    ("POST", "/sign-in", "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 20000\r\n",
     b"username=" + b"x" * 19991, 413),
    ("POST", "/sign-in", "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n",
     chunked(32768), 413),
    # nginx's own: an address or a header too long for its buffers.
    ("GET", "/sign-in?next=" + "a" * 10000, "", b"", 414),
    ("GET", "/sign-in", "Cookie: " + "a" * 10000 + "\r\n", b"", 400),
    # gunicorn's own: a request line over its limit (4094), which nginx passes.
    ("GET", "/sign-in?next=" + "a" * 5000, "", b"", 414),
]


def test_every_answer_carries_the_security_headers(deploy, tmp_path):
    deployment = deploy(f"sqlite:///{tmp_path / 'users.sqlite3'}")
    host = f"{HOST}:{deployment.nginx.port}"
    status, app_headers = raw_request(deployment, request_bytes(host, "GET", "/sign-in"))
    assert status == 200
    expected = {name: app_headers[name.lower()] for name in SECURITY_HEADERS}
    for method, target, headers, body, code in ERROR_ANSWERS:
        status, answer = raw_request(deployment, request_bytes(host, method, target, headers, body))
        assert status == code, (method, target[:40])
        assert {name: answer.get(name.lower()) for name in SECURITY_HEADERS} == expected, (method, target[:40])
    # With no gunicorn to answer, the proxy's own page.
    stop_process(deployment.instances[0].process)
    status, answer = raw_request(deployment, request_bytes(host, "GET", "/sign-in"))
    assert status == 502
    assert {name: answer.get(name.lower()) for name in SECURITY_HEADERS} == expected
    log = "\n".join(deployment.nginx.access_lines())
    assert "aaaa" not in log and "next=" not in log


def test_a_forwarded_address_from_the_client_is_not_believed(deploy, tmp_path):
    # Every guess names another address; the proxy gives the one it saw, so
    # they all count against one address.
    deployment = deploy(f"sqlite:///{tmp_path / 'users.sqlite3'}", LIMIT_PER_ADDRESS="3", LIMIT_PER_USER="100")
    statuses = []
    for number in range(5):
        session = https_session(deployment)
        session.headers["X-Forwarded-For"] = f"203.0.113.{number}"
        statuses.append(post_form(session, deployment, "sign-in", username=f"someone{number}",
                                  password="a guess").status_code)
    assert statuses == [403] * 3 + [429] * 2


# Tokens in nginx's error log.

def token_of(link: str) -> str:
    return urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)["token"][0]


# The request that opens a callback or reset link, the one request whose line
# holds a token: nginx writes it, and the address it passed it on to.
OPENING_REQUEST = re.compile(r'request: "GET /(?:callback|reset/new)\?token=[^"]*"|upstream: "[^"]*\?token=[^"]*"')


@pytest.mark.parametrize("failure", ["body too large", "gunicorn gone", "gunicorn stuck"])
def test_nginx_error_log_holds_a_token_only_in_the_request_that_opened_its_link(deploy, tmp_path, smtp_sink,
                                                                                failure):
    # nginx's error log writes a failed request's line and its Referer, which
    # the browser sets to the address of the page it is on.
    deployment = deploy(f"sqlite:///{tmp_path / 'users.sqlite3'}", read_timeout="2s")
    resetting = https_session(deployment)
    assert post_form(resetting, deployment, "reset", username=deployment.user).status_code == 200
    reset_link = smtp_sink.new_link(deployment.email, 0)
    new_password_page = resetting.get(reset_link, timeout=20)
    assert new_password_page.status_code == 200
    signing_in, callback = http_sign_in(deployment)
    callback_link = urllib.parse.urljoin(deployment.url, callback.headers["Location"])
    tokens = [token_of(reset_link), token_of(callback_link)]

    def new_password(body: dict[str, str]):
        return resetting.post(deployment.url + "reset/new", data=body, timeout=20, allow_redirects=False,
                              headers={"Referer": new_password_page.url})

    gunicorn = deployment.instances[0].process
    if failure == "body too large":
        assert new_password({"password": "x" * 20000}).status_code == 413
        expected = "client intended to send too large body"
    else:
        if failure == "gunicorn gone":
            stop_process(gunicorn)
            status, expected = 502, "connect() to unix:"
        else:
            os.killpg(gunicorn.pid, signal.SIGSTOP)
            status, expected = 504, "upstream timed out"
        try:
            answers = [new_password({"csrf_token": csrf_of(new_password_page.text), "password": NEW_PASSWORD,
                                     "confirm": NEW_PASSWORD}),
                       resetting.get(reset_link, timeout=20),
                       signing_in.get(callback_link, timeout=20, headers={"Referer": deployment.url + "sign-in"})]
        finally:
            if failure == "gunicorn stuck":
                os.killpg(gunicorn.pid, signal.SIGCONT)
        assert [answer.status_code for answer in answers] == [status] * 3
    log = deployment.nginx.error_log().splitlines()
    assert any(expected in line for line in log)

    def holds_a_token(line: str) -> bool:
        return any(token in line for token in tokens) or "eyJ" in line or "token=" in line

    if failure != "body too large":
        # A link's own request, refused before any page could leave it
        # behind, is the one place.
        assert len([line for line in log if OPENING_REQUEST.search(line) and holds_a_token(line)]) == 2
        log = [OPENING_REQUEST.sub("", line) for line in log]
    assert [line for line in log if holds_a_token(line)] == []


# Reaching an instance around nginx.

def around_nginx(instance: Instance, method: str, path: str, headers: dict[str, str], body: str = ""):
    """A request straight to ``instance`` from 127.0.0.9, as from another
    machine; answers the status, the session cookie and the page."""
    connection = http.client.HTTPConnection(HOST, instance.port, timeout=20, source_address=("127.0.0.9", 0))
    try:
        connection.request(method, path, body=body.encode(), headers={"Host": f"{HOST}:{instance.port}", **headers})
        answer = connection.getresponse()
        cookie = re.match(r"session=([^;]*)", answer.getheader("Set-Cookie") or "")
        return answer.status, cookie and cookie.group(1), answer.read().decode()
    finally:
        connection.close()


def test_an_instance_reached_around_nginx_believes_no_forwarded_header(deploy, tmp_path):
    deployment = deploy(f"sqlite:///{tmp_path / 'users.sqlite3'}", machines=True, MAILBOX="1",
                        LIMIT_PER_ADDRESS="3", LIMIT_PER_USER="100")
    instance = deployment.instances[0]
    statuses = []
    for number in range(5):
        forged = {"X-Forwarded-For": f"203.0.113.{number}"}
        _, cookie, form = around_nginx(instance, "GET", "/sign-in", forged)
        body = urllib.parse.urlencode({"csrf_token": csrf_of(form), "username": f"someone{number}",
                                       "password": "a guess"})
        status, _, _ = around_nginx(instance, "POST", "/sign-in", {
            **forged, "Cookie": f"session={cookie}", "Content-Type": "application/x-www-form-urlencoded"}, body)
        statuses.append(status)
    # Counted against the address it came from: 127.0.0.9, whatever it named.
    assert statuses == [403] * 3 + [429] * 2
    # Through nginx, the browser's own address is counted, apart from that one.
    assert post_form(https_session(deployment), deployment, "sign-in", username="someone",
                     password="a guess").status_code == 403
    # The demo mailbox is on, for the loopback address: through nginx from
    # 127.0.0.1, not around it naming 127.0.0.1.
    assert https_session(deployment).get(deployment.url + "mailbox", timeout=20).status_code == 200
    assert around_nginx(instance, "GET", "/mailbox", {"X-Forwarded-For": "127.0.0.1"})[0] == 404


def connects_as(user: str, path: str) -> bool:
    """Whether ``user`` (with its own group alone) can open the Unix socket at ``path``."""
    account = pwd.getpwnam(user)
    probe = ("import socket, sys\nconnection = socket.socket(socket.AF_UNIX)\nconnection.settimeout(5)\n"
             "try:\n    connection.connect(sys.argv[1])\nexcept PermissionError:\n    sys.exit(3)\n")
    done = subprocess.run(["/usr/bin/python3", "-c", probe, path], user=account.pw_uid, group=account.pw_gid,
                          extra_groups=[], capture_output=True, text=True, timeout=30)
    assert done.returncode in (0, 3), done.stderr
    return done.returncode == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to connect as other users")
@pytest.mark.parametrize("user, folder_mode, connects", [
    ("nobody", 0o750, True),   # nginx's workers' user, in the socket's group
    ("daemon", 0o750, False),
    # The socket itself is closed to others, in a folder anyone may enter.
    ("daemon", 0o755, False),
], ids=["nginx-user", "another-user", "another-user-in-an-open-folder"])
def test_an_instance_on_one_machine_opens_its_socket_to_nginx_alone(deploy, tmp_path, user, folder_mode, connects):
    deployment = deploy(f"sqlite:///{tmp_path / 'users.sqlite3'}")
    path = deployment.instances[0].socket
    path.parent.chmod(folder_mode)
    assert connects_as(user, str(path)) == connects


# TLS.

@pytest.fixture(scope="module")
def tls_ports(authority):
    """nginx with each of the authority's certificates, by key type (the key
    exchanges without forward secrecy need an RSA one); no gunicorn behind
    them: only their handshakes are tried."""
    servers = {"ecdsa": start_nginx(authority, [f"{HOST}:9"])}
    try:
        servers["rsa"] = start_nginx(dataclasses.replace(authority, certificate=authority.rsa_certificate,
                                                         key=authority.rsa_key), [f"{HOST}:9"])
        yield {kind: server.port for kind, server in servers.items()}
    finally:
        for server in servers.values():
            stop_nginx(server)


def negotiated(port: int, ca, cipher: str) -> str | None:
    """The TLS 1.2 cipher suite that a client offering only ``cipher`` gets, or
    None if the handshake is refused."""
    context = ssl.create_default_context(cafile=str(ca))
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    # Security level 0, so that the client offers what the server might take.
    context.set_ciphers(f"{cipher}:@SECLEVEL=0")
    try:
        with socket.create_connection((HOST, port), timeout=10) as raw, \
                context.wrap_socket(raw, server_hostname=HOST) as connection:
            return connection.cipher()[0]
    except ssl.SSLError:
        return None


@pytest.mark.parametrize("key, cipher, accepted", [
    # No forward secrecy (RSA key exchange), with CBC (SHA-1, SHA-2) or GCM.
    ("rsa", "AES128-SHA", False), ("rsa", "AES256-SHA", False), ("rsa", "CAMELLIA256-SHA", False),
    ("rsa", "AES128-SHA256", False), ("rsa", "AES128-GCM-SHA256", False), ("rsa", "AES256-GCM-SHA384", False),
    # Forward secrecy, but CBC.
    ("rsa", "ECDHE-RSA-AES128-SHA", False), ("rsa", "ECDHE-RSA-AES256-SHA384", False),
    ("ecdsa", "ECDHE-ECDSA-AES256-SHA", False), ("ecdsa", "ECDHE-ECDSA-AES128-SHA256", False),
    # The intermediate list: ECDHE with AES-GCM or ChaCha20-Poly1305.
    ("rsa", "ECDHE-RSA-AES128-GCM-SHA256", True), ("rsa", "ECDHE-RSA-AES256-GCM-SHA384", True),
    ("rsa", "ECDHE-RSA-CHACHA20-POLY1305", True), ("ecdsa", "ECDHE-ECDSA-AES128-GCM-SHA256", True),
    ("ecdsa", "ECDHE-ECDSA-CHACHA20-POLY1305", True),
])
def test_tls12_takes_only_forward_secret_aead_ciphers(tls_ports, authority, key, cipher, accepted):
    assert negotiated(tls_ports[key], authority.ca, cipher) == (cipher if accepted else None)


# Two gunicorn instances behind one nginx, as on two machines.

def test_two_instances_share_sign_ins_sessions_limits_and_reset_links(deploy, postgres, smtp_sink):
    deployment = deploy(postgres.new_database(), instances=2, LIMIT_PER_USER="4", LIMIT_PER_ADDRESS="1000")
    both = {instance.upstream for instance in deployment.instances}

    # A sign-in whose steps go to both instances: the form, its POST, the
    # callback and the profile, in turn.
    session, answer = http_sign_in(deployment)
    assert answer.status_code == 302 and answer.headers["Location"].startswith("/callback?token=")
    profile = session.get(urllib.parse.urljoin(deployment.url, answer.headers["Location"]))
    assert profile.status_code == 200 and deployment.email in profile.text
    assert set(deployment.upstreams(r'"(POST /sign-in|GET /callback\?\[masked\]|GET /profile) ', 3)) == both

    # Sign-out on one instance ends the session on both.
    copied = requests.utils.dict_from_cookiejar(session.cookies)
    signed_out = session.post(deployment.url + "sign-out", data={"csrf_token": csrf_of(profile.text)},
                              allow_redirects=False)
    assert signed_out.status_code == 302
    for _ in both:
        thief = https_session(deployment)
        thief.cookies.update(copied)
        assert thief.get(deployment.url + "profile", allow_redirects=False).status_code == 302
    assert set(deployment.upstreams(r'"GET /profile HTTP/1\.1" 302 ', len(both))) == both

    # A reset link works once, for submissions at the same time on both.
    requester = https_session(deployment)
    assert post_form(requester, deployment, "reset", username=deployment.user).status_code == 200
    link = smtp_sink.new_link(deployment.email, 0)
    browsers = []
    for _ in range(4):
        browser = https_session(deployment)
        browsers.append((browser, csrf_of(browser.get(link).text)))
    answers = run_at_once(4, lambda number: browsers[number][0].post(deployment.url + "reset/new", data={
        "csrf_token": browsers[number][1], "password": f"{NEW_PASSWORD} {number}",
        "confirm": f"{NEW_PASSWORD} {number}"}))
    assert sorted(answer.status_code for answer in answers) == [200, 403, 403, 403]
    assert set(deployment.upstreams(r'"POST /reset/new HTTP/1\.1" ', 4)) == both
    for _ in both:
        assert https_session(deployment).get(link).status_code == 403

    # Wrong guesses count on both instances into one limit.
    guesser = https_session(deployment)
    csrf = csrf_of(guesser.get(deployment.url + "sign-in").text)
    statuses = [guesser.post(deployment.url + "sign-in", data={
        "csrf_token": csrf, "username": "someone-else", "password": f"guess {number}"}).status_code
        for number in range(10)]
    # Refused after at most the 4 the limit allows, counted on both (two
    # counts of their own would let 8 through), and from then on.
    refused = statuses.index(429)
    assert 1 <= refused <= 4 and statuses == [403] * refused + [429] * (10 - refused)
    assert set(deployment.upstreams(r'"POST /sign-in HTTP/1\.1" 4', 10)) == both
