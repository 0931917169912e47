"""The sign-in web application end to end: `make demo`'s server (gunicorn
with several worker processes) on SQLite and on PostgreSQL, driven by
headless Chromium, and by plain HTTP where a browser cannot send what the
test needs (a forged Host, two submissions at the same instant).

The browser is Debian's chromium, found on PATH and driven by Playwright; no
browser is downloaded. A screenshot of every page goes to the test's
temporary folder. After each test, the server's output (access log, error
log and the app's log) must hold no token.

With AUTHENTICATOR_UPDATE_SCREENSHOT=1, the first test also writes the
README's picture of the sign-in page, docs/images/sign-in.png.
"""

from __future__ import annotations

import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import urllib.parse
from pathlib import Path

import pytest
import requests

from conftest import APP_DIR, LAUNCHER, Server, launcher_env, raw_head, wait_for

pytest.importorskip("playwright", reason="the browser test runs in tools/webapp-check.sh")
from playwright.sync_api import expect, sync_playwright  # noqa: E402

CHROMIUM = shutil.which("chromium")
needs_chromium = pytest.mark.skipif(
    CHROMIUM is None,
    reason="Debian's chromium is not on PATH: install it with `apt-get install chromium` "
    "(tools/webapp-check.sh does that when run as root)",
)

ROOT = Path(__file__).resolve().parents[2]
README_SCREENSHOT = ROOT / "docs" / "images" / "sign-in.png"
OFF_SITE = ["//evil.example", "https://evil.example", "/\\evil.example"]
NEW_PASSWORD = "a brand new passphrase"


@pytest.fixture(scope="module")
def playwright():
    if CHROMIUM is None:
        pytest.skip("Debian's chromium is not on PATH")
    with sync_playwright() as playwright:
        yield playwright


def launch(playwright, *args: str, home: Path | None = None):
    """Chromium; with ``home``, a HOME whose NSS database it reads (the one
    that trusts the test's certificate authority)."""
    # Chromium's sandbox cannot start as root.
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
    env = {**os.environ, "HOME": str(home)} if home else None
    return playwright.chromium.launch(executable_path=CHROMIUM, headless=True, args=[*sandbox, *args], env=env)


@pytest.fixture(scope="module")
def browser(playwright):
    browser = launch(playwright)
    yield browser
    browser.close()


class Browser:
    """A browser profile of its own. Requests that would leave the loopback
    address are stopped and recorded in ``off_site``; what the page's
    console says (a refused frame, a blocked style) goes to ``console``."""

    def __init__(self, browser):
        self.context = browser.new_context(viewport={"width": 480, "height": 640})
        self.off_site: list[str] = []
        self.console: list[str] = []

        def stop(route):
            self.off_site.append(route.request.url)
            route.abort()

        self.context.route(re.compile(r"^(?!https?://127\.0\.0\.1:\d+/)(?!about:)(?!data:)"), stop)
        self.page = self.context.new_page()
        self.page.on("console", lambda message: self.console.append(message.text))


@pytest.fixture
def profiles(browser):
    """Makes browser profiles; closes them all at the end."""
    made: list[Browser] = []

    def make() -> Browser:
        made.append(Browser(browser))
        return made[-1]

    yield make
    for profile in made:
        profile.context.close()


@pytest.fixture
def page(profiles):
    profile = profiles()
    profile.page.off_site = profile.off_site
    return profile.page


@pytest.fixture
def shot(page, tmp_path):
    """Saves a screenshot of the page as it is now, numbered in order."""
    taken = []

    def take(name: str, of=None) -> Path:
        path = tmp_path / f"{len(taken) + 1:02d}-{name}.png"
        (of or page).screenshot(path=str(path), full_page=True)
        taken.append(path)
        return path

    return take


def sign_in(page, server: Server, password: str | None = None, state: str = "/profile", user: str | None = None):
    page.goto(server.url + "sign-in?next=" + urllib.parse.quote(state, safe=""))
    page.fill("input[name=username]", server.user if user is None else user)
    page.fill("input[name=password]", server.password if password is None else password)
    page.click("button[type=submit]")


def expect_refusal(page, text: str, heading: str = "Refused") -> None:
    expect(page.locator("h1")).to_have_text(heading)
    expect(page.locator("#refusal")).to_contain_text(text)


def expect_sign_in_page(page, server: Server) -> None:
    expect(page).to_have_url(re.compile(re.escape(server.url + "sign-in")))
    expect(page.locator("h1")).to_have_text("Sign in")


def mailbox_link(page, server: Server, user: str) -> str:
    """The newest reset link in the demo mailbox for ``user``; the mail goes
    out just after the answer, so the page is read again until it is there."""
    def newest():
        page.goto(server.url + "mailbox?to=" + user)
        links = page.locator("a.link")
        return links.first.get_attribute("href") if links.count() else None

    link = wait_for(newest)
    assert link, "no reset mail arrived"
    return link


def http_session() -> requests.Session:
    session = requests.Session()
    session.trust_env = False  # no proxy between the test and 127.0.0.1
    return session


def csrf_of(html: str) -> str:
    match = re.search(r'name="csrf_token"[^>]*value="([^"]+)"', html)
    assert match, "page has no CSRF token"
    return match.group(1)


def http_post_form(session, url, headers=None, **fields):
    page = session.get(url, headers=headers or {})
    return session.post(url, data={"csrf_token": csrf_of(page.text), **fields}, headers=headers or {},
                        allow_redirects=False)


def http_sign_in(server: Server, password: str | None = None, user: str | None = None,
                 forwarded_for: str | None = None):
    """Signs in over plain HTTP on a fresh session (from ``forwarded_for`` as
    a proxy would say, if given); answers the session and the last answer
    (the profile page when it worked)."""
    session = http_session()
    if forwarded_for:
        session.headers["X-Forwarded-For"] = forwarded_for
    answer = http_post_form(session, server.url + "sign-in", username=server.user if user is None else user,
                            password=server.password if password is None else password, state="/profile")
    if answer.status_code == 302:
        answer = session.get(urllib.parse.urljoin(server.url, answer.headers["Location"]))
    return session, answer


def http_reset_link(server: Server, user: str, headers=None) -> str:
    session = http_session()
    assert http_post_form(session, server.url + "reset", headers=headers, username=user).status_code == 200

    def newest():
        links = re.findall(r'class="link" href="([^"]+)"', session.get(server.url + "mailbox?to=" + user).text)
        return links[0].replace("&amp;", "&") if links else None

    link = wait_for(newest)
    assert link, "no reset mail arrived"
    return link


def write_readme_screenshot(browser, server: Server) -> None:
    context = browser.new_context(viewport={"width": 440, "height": 380})
    page = context.new_page()
    page.goto(server.url + "sign-in")
    page.fill("input[name=username]", server.user)
    page.screenshot(path=str(README_SCREENSHOT), full_page=True)
    context.close()


# The flows in the browser.

def test_sign_in_shows_the_profile(browser, page, serve, shot):
    server = serve()
    if os.environ.get("AUTHENTICATOR_UPDATE_SCREENSHOT") == "1":
        write_readme_screenshot(browser, server)
    page.goto(server.url)
    expect(page).to_have_url(server.url + "sign-in")
    # The style sheet applies although the policy forbids inline style.
    expect(page.locator("header")).to_have_css("background-color", "rgb(30, 58, 95)")
    shot("sign-in")
    sign_in(page, server, state="/profile?tab=team")
    expect(page).to_have_url(server.url + "profile?tab=team")
    expect(page.locator("h1")).to_have_text("Signed in as Demo User")
    expect(page.locator("#profile")).to_contain_text("demo@example.org")
    shot("profile")
    html = page.content()
    assert "hashed_passwd" not in html and "$2y$" not in html and "$2b$" not in html

    page.click("text=Sign out")
    expect(page).to_have_url(server.url + "sign-in")
    page.goto(server.url + "profile")
    expect(page).to_have_url(re.compile(re.escape(server.url + "sign-in?next=")))
    assert page.off_site == []
    # The callback link went by, masked, in the access log.
    assert re.search(r'"GET /callback\?token=\[masked\] HTTP/1\.1" 302', server.output())


def test_wrong_password_shows_the_form_again(page, serve, shot):
    server = serve()
    sign_in(page, server, password=server.password + "x")
    expect_refusal(page, "Wrong user name or password.", heading="Sign in")
    expect(page.locator("input[name=username]")).to_have_value(server.user)
    shot("wrong-password")
    # The form is there to try again.
    page.fill("input[name=password]", server.password)
    page.click("button[type=submit]")
    expect(page).to_have_url(server.url + "profile")


def test_off_site_state_stays_on_the_site(page, serve, shot):
    server = serve()
    for number, state in enumerate(OFF_SITE, start=1):
        # Given as the sign-in page's `next`, it never reaches the form...
        sign_in(page, server, state=state)
        expect(page).to_have_url(server.url + "profile")
        shot(f"off-site-next-{number}")
        # ...and written into the form's state field, it is not followed.
        page.goto(server.url + "sign-in")
        page.eval_on_selector("input[name=state]", "(field, value) => { field.value = value; }", state)
        page.fill("input[name=username]", server.user)
        page.fill("input[name=password]", server.password)
        page.click("button[type=submit]")
        expect(page).to_have_url(server.url + "profile")
        shot(f"off-site-form-{number}")
    assert page.off_site == []


def test_password_reset_then_sign_in_with_the_new_password(page, serve, shot):
    server = serve()
    page.goto(server.url + "sign-in")
    page.click("text=Forgot your password?")
    expect(page.locator("h1")).to_have_text("Reset your password")
    shot("reset-request")

    page.fill("input[name=username]", "nobody")
    page.click("button[type=submit]")
    unknown_user_page = page.locator("main").inner_text()
    page.goto(server.url + "reset")
    page.fill("input[name=username]", server.user)
    page.click("button[type=submit]")
    expect(page.locator("h1")).to_have_text("Check your mailbox")
    shot("reset-sent")
    assert page.locator("main").inner_text() == unknown_user_page

    link = mailbox_link(page, server, server.user)
    shot("mailbox")
    assert link.startswith(server.url + "reset/new?token=")
    token = link.split("token=", 1)[1]

    page.click("a.link")
    expect(page.locator("h1")).to_have_text("Choose a new password")
    shot("new-password")
    page.fill("input[name=password]", NEW_PASSWORD)
    page.fill("input[name=confirm]", NEW_PASSWORD)
    page.click("button[type=submit]")
    expect(page.locator("h1")).to_have_text("Password changed")
    shot("password-changed")

    sign_in(page, server)
    expect_refusal(page, "Wrong user name or password.", heading="Sign in")
    shot("old-password-refused")
    sign_in(page, server, password=NEW_PASSWORD)
    expect(page).to_have_url(server.url + "profile")
    expect(page.locator("h1")).to_have_text("Signed in as Demo User")
    shot("profile-new-password")

    page.goto(link)
    expect_refusal(page, "This reset link is not valid any more.")
    shot("old-reset-link-refused")
    assert page.off_site == []
    output = server.output()
    assert token not in output
    assert re.search(r'"GET /reset/new\?token=\[masked\] HTTP/1\.1" 302', output)
    assert "reset link for 'demo' sent: " + server.url + "reset/new?token=[masked]" in output


def test_expired_callback_link_is_refused(page, serve, shot):
    # Callback links that expire before they are issued: every sign-in's
    # link has expired by the time the browser follows it.
    server = serve(CALLBACK_LIFETIME="-60")
    sign_in(page, server)
    # Refused at the callback's address without the token.
    expect(page).to_have_url(server.url + "callback")
    expect_refusal(page, "This sign-in link is not valid: it has expired")
    shot("expired-callback-refused")
    page.goto(server.url + "profile")
    expect_sign_in_page(page, server)


# What a copied template must not carry.

def test_forged_host_is_refused_and_never_in_a_link(page, serve):
    server = serve()
    http = http_session()
    for headers in [{"Host": "evil.example"}, {"Host": f"evil.example:{urllib.parse.urlsplit(server.url).port}"}]:
        for answer in [http.get(server.url + "sign-in", headers=headers),
                       http.post(server.url + "reset", data={"username": "demo"}, headers=headers)]:
            # Refused for the Host, before the form's CSRF check could.
            assert answer.status_code == 400 and answer.text.startswith("Bad request:")
            assert "evil.example" not in answer.text
    # Headers that proxies set are not believed either (none is configured).
    forwarded = {"X-Forwarded-Host": "evil.example", "X-Forwarded-Proto": "https", "Forwarded": "host=evil.example"}
    link = http_reset_link(server, server.user, headers=forwarded)
    assert link.startswith(server.url + "reset/new?token=")
    # What the browser sees in the mailbox.
    page.goto(server.url + "mailbox")
    hrefs = page.locator("a.link").evaluate_all("links => links.map(link => link.href)")
    assert hrefs and all(href.startswith(server.url + "reset/new?token=") for href in hrefs)
    assert "evil.example" not in page.content()


@pytest.fixture
def other_site():
    """Serves one page on another port of 127.0.0.1: a site of its own but
    the same site as the server, as browsers count sites."""
    pages: dict[str, bytes] = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = pages.get(self.path, b"")
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()

    def publish(path: str, html: str) -> str:
        pages[path] = html.encode()
        return f"http://127.0.0.1:{httpd.server_address[1]}{path}"

    yield publish
    httpd.shutdown()
    httpd.server_close()


def test_framing_is_blocked(profiles, serve, other_site, tmp_path):
    server = serve()
    profile = profiles()
    page = profile.page
    sign_in(page, server)
    expect(page).to_have_url(server.url + "profile")
    framing = other_site("/frame.html", f'<h1>other site</h1><iframe id="victim" src="{server.url}profile" '
                                        'width="400" height="300"></iframe>')
    page.goto(framing)
    expect(page.locator("h1")).to_have_text("other site")
    page.wait_for_timeout(300)
    page.screenshot(path=str(tmp_path / "framing-blocked.png"))
    # The frame never shows the profile: the browser put its own error page there.
    frames = [frame for frame in page.frames if frame != page.main_frame]
    assert len(frames) == 1
    assert not frames[0].url.startswith(server.url)
    assert "Signed in as" not in frames[0].content()
    assert any("frame-ancestors" in message or "X-Frame-Options" in message for message in profile.console), \
        profile.console
    # Opened as a page of its own, the profile is there.
    page.goto(server.url + "profile")
    expect(page.locator("h1")).to_have_text("Signed in as Demo User")


def test_copied_cookie_dies_at_sign_out_and_at_password_change(profiles, serve):
    server = serve()
    victim, thief = profiles(), profiles()

    def signed_in_with_a_copy():
        sign_in(victim.page, server)
        expect(victim.page).to_have_url(server.url + "profile")
        thief.context.clear_cookies()
        thief.context.add_cookies(victim.context.cookies())
        thief.page.goto(server.url + "profile")
        expect(thief.page.locator("h1")).to_have_text("Signed in as Demo User")

    signed_in_with_a_copy()
    victim.page.click("text=Sign out")
    expect_sign_in_page(victim.page, server)
    thief.page.goto(server.url + "profile")
    expect_sign_in_page(thief.page, server)

    # A password change through a reset link ends every session, the
    # victim's own too.
    signed_in_with_a_copy()
    victim.page.goto(mailbox_link_after_reset(victim.page, server))
    victim.page.fill("input[name=password]", NEW_PASSWORD)
    victim.page.fill("input[name=confirm]", NEW_PASSWORD)
    victim.page.click("button[type=submit]")
    expect(victim.page.locator("h1")).to_have_text("Password changed")
    for browser in (victim, thief):
        browser.page.goto(server.url + "profile")
        expect_sign_in_page(browser.page, server)


def mailbox_link_after_reset(page, server: Server) -> str:
    page.goto(server.url + "reset")
    page.fill("input[name=username]", server.user)
    page.click("button[type=submit]")
    expect(page.locator("h1")).to_have_text("Check your mailbox")
    return mailbox_link(page, server, server.user)


def test_workers_share_users_secrets_and_mail(serve):
    server = serve(LIMIT_PER_USER="100")
    # Sign-ins with the right password work on whichever worker answers.
    results = run_at_once(12, lambda number: http_sign_in(server)[1])
    assert [answer.status_code for answer in results] == [200] * 12
    assert all("Signed in as Demo User" in answer.text for answer in results)
    # A fresh reset link opens on every worker.
    link = http_reset_link(server, server.user)
    opened = run_at_once(12, lambda number: http_session().get(link))
    assert [answer.status_code for answer in opened] == [200] * 12
    # After the reset, no worker takes the old password.
    session = http_session()
    form = session.get(link)
    changed = session.post(server.url + "reset/new", data={
        "csrf_token": csrf_of(form.text), "password": NEW_PASSWORD, "confirm": NEW_PASSWORD})
    assert "Password changed" in changed.text
    old = run_at_once(12, lambda number: http_sign_in(server)[1])
    assert [answer.status_code for answer in old] == [403] * 12
    new = run_at_once(6, lambda number: http_sign_in(server, password=NEW_PASSWORD)[1])
    assert [answer.status_code for answer in new] == [200] * 6
    assert len(server.worker_pids()) >= 2


def run_at_once(count: int, work):
    """Runs ``work(number)`` in ``count`` threads started together; answers
    the results in order."""
    results = [None] * count
    errors = []
    start = threading.Barrier(count, timeout=30)

    def run(number):
        try:
            start.wait()
            results[number] = work(number)
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(number,)) for number in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == []
    return results


def test_two_submissions_of_one_reset_link_at_once_succeed_once(serve):
    server = serve()
    link = http_reset_link(server, server.user)
    browsers = []
    for number in range(4):
        session = http_session()
        browsers.append((session, csrf_of(session.get(link).text)))

    def submit(number):
        session, csrf = browsers[number]
        return session.post(server.url + "reset/new", data={
            "csrf_token": csrf, "password": f"new passphrase {number}",
            "confirm": f"new passphrase {number}"})

    answers = run_at_once(4, submit)
    statuses = [answer.status_code for answer in answers]
    assert sorted(statuses) == [200, 403, 403, 403]
    winner = statuses.index(200)
    for number in range(4):
        expected = 200 if number == winner else 403
        assert http_sign_in(server, password=f"new passphrase {number}")[1].status_code == expected


# A bcrypt check long enough that attempts sent at once overlap, so that
# they reach several workers even on a busy machine.
OVERLAPPING_ROUNDS = "10"


def test_rate_limit_by_user_name_holds_across_workers(serve):
    server = serve(LIMIT_PER_USER="8", LIMIT_PER_ADDRESS="1000", BCRYPT_ROUNDS=OVERLAPPING_ROUNDS, PROXIES="1")
    answers = run_at_once(8, lambda number: http_sign_in(server, password=f"guess {number}")[1])
    assert [answer.status_code for answer in answers] == [403] * 8
    # Now the address that guessed is refused, even the right password, on
    # every worker...
    later = run_at_once(6, lambda number: http_sign_in(server)[1])
    assert [answer.status_code for answer in later] == [429] * 6
    assert "Too many attempts" in later[0].text
    # ...but not the user, from an address that has not failed.
    elsewhere = run_at_once(3, lambda number: http_sign_in(server, forwarded_for=f"192.0.2.{number + 1}")[1])
    assert [answer.status_code for answer in elsewhere] == [200] * 3
    assert len(server.worker_pids()) >= 2


def test_rate_limit_by_address_holds_across_workers(serve):
    server = serve(LIMIT_PER_USER="100", LIMIT_PER_ADDRESS="10", BCRYPT_ROUNDS=OVERLAPPING_ROUNDS)
    answers = run_at_once(10, lambda number: http_sign_in(server, user=f"user{number}", password="guess")[1])
    assert [answer.status_code for answer in answers] == [403] * 10
    later = run_at_once(6, lambda number: http_sign_in(server, user=f"user{number}", password="guess")[1])
    assert [answer.status_code for answer in later] == [429] * 6
    assert http_sign_in(server)[1].status_code == 429
    assert len(server.worker_pids()) >= 2


def test_unknown_user_runs_the_same_bcrypt_check_as_a_wrong_password(page, serve):
    server = serve()
    ran = {}
    for user in [server.user, "nobody-by-that-name"]:
        before = len(server.bcrypt_checks())
        sign_in(page, server, user=user, password="a wrong password")
        expect_refusal(page, "Wrong user name or password.", heading="Sign in")
        checks = server.bcrypt_checks()[before:]
        ran[user] = [line.split(" ", 1)[1] for line in checks]
    assert ran[server.user] == ["checkpw cost=04"]
    assert ran["nobody-by-that-name"] == ran[server.user]


def test_large_form_is_refused_before_it_is_read(serve):
    server = serve()
    port = urllib.parse.urlsplit(server.url).port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(f"POST /sign-in HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 20000000\r\n\r\n".encode() + b"username=" + b"x" * 65536)
        answer = connection.recv(65536).decode(errors="replace")
    assert answer.startswith("HTTP/1.1 413 ")


def test_busy_port_is_named_before_anything_is_printed(tmp_path, database_url):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        done = subprocess.run(LAUNCHER, cwd=APP_DIR, capture_output=True, text=True, timeout=60,
                              env=launcher_env(PORT=str(port), INSTANCE=str(tmp_path / "instance"),
                                               DATABASE_URL=database_url))
    assert done.returncode != 0
    assert "AUTHENTICATOR_DEMO_PORT" in done.stderr and str(port) in done.stderr
    assert "password" not in done.stdout + done.stderr


def raw_answer(server: Server, request: bytes) -> tuple[str, dict[str, str]]:
    """Sends ``request`` as it is; answers the status line and the headers."""
    port = urllib.parse.urlsplit(server.url).port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        head = raw_head(connection, request)
    return head[0], {name.lower(): value.strip() for name, _, value in (line.partition(":") for line in head[1:])}


def test_chunked_form_over_the_limit_is_refused(serve):
    server = serve()
    port = urllib.parse.urlsplit(server.url).port
    body = b"username=demo&password=x&pad=" + b"y" * 20_000
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 4096]), body[i:i + 4096]) for i in range(0, len(body), 4096))
    status, _ = raw_answer(server, f"POST /sign-in HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n".encode() + chunks + b"0\r\n\r\n")
    assert status.startswith("HTTP/1.1 413 ")


@pytest.mark.parametrize("request_head, status", [
    (b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\nHost: HOST\r\n\r\n", 414),
    (b"GET / HTTP/1.1\r\nHost: HOST\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n", 431),
    (b"GET / HTTP/1.1\r\nHost: HOST\r\nBad Header: x\r\n\r\n", 400),
], ids=["414", "431", "400"])
def test_gunicorns_own_error_answers_carry_the_security_headers(serve, request_head, status):
    server = serve()
    host = urllib.parse.urlsplit(server.url).netloc.encode()
    line, headers = raw_answer(server, request_head.replace(b"HOST", host))
    assert line.startswith(f"HTTP/1.1 {status} ")
    assert headers["content-security-policy"].startswith("default-src 'none'")
    assert headers["x-frame-options"] == "DENY" and headers["x-content-type-options"] == "nosniff"
    assert headers["referrer-policy"] == "same-origin" and headers["cache-control"] == "no-store"


def test_every_form_works_over_gunicorns_own_https(playwright, serve, authority, trusting_home):
    server = serve(tls=(authority.certificate, authority.key))
    # Chromium trusts the test's authority, and ignores no certificate error.
    browser = launch(playwright, home=trusting_home)
    try:
        profile = Browser(browser)
        page = profile.page
        sign_in(page, server)
        expect(page).to_have_url(server.url + "profile")
        expect(page.locator("h1")).to_have_text("Signed in as Demo User")
        page.click("text=Sign out")
        expect_sign_in_page(page, server)

        page.click("text=Forgot your password?")
        page.fill("input[name=username]", server.user)
        page.click("button[type=submit]")
        expect(page.locator("h1")).to_have_text("Check your mailbox")
        page.goto(mailbox_link(page, server, server.user))
        page.fill("input[name=password]", NEW_PASSWORD)
        page.fill("input[name=confirm]", NEW_PASSWORD)
        page.click("button[type=submit]")
        expect(page.locator("h1")).to_have_text("Password changed")
        sign_in(page, server, password=NEW_PASSWORD)
        expect(page).to_have_url(server.url + "profile")
        assert profile.off_site == []
        cookies = profile.context.cookies()
        assert cookies and all(cookie["secure"] for cookie in cookies)
    finally:
        browser.close()
