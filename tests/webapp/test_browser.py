"""The sign-in web application end to end, in headless Chromium.

Each test starts the application (examples/webapp/sign_in_app.py) as a
process of its own on a free loopback port, signs in with the credentials
that it prints, and stops it at the end. The browser is Debian's chromium,
found on PATH and driven by Playwright; no browser is downloaded. A
screenshot of every page goes to the test's temporary folder.

With AUTHENTICATOR_UPDATE_SCREENSHOT=1, the first test also writes the
README's picture of the sign-in page, docs/images/sign-in.png.
"""

from __future__ import annotations

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from dataclasses import dataclass
from pathlib import Path

import pytest

pytest.importorskip("playwright", reason="the browser test runs in tools/webapp-check.sh")
from playwright.sync_api import expect, sync_playwright  # noqa: E402

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None,
    reason="Debian's chromium is not on PATH: install it with `apt-get install chromium` "
    "(tools/webapp-check.sh does that when run as root)",
)

ROOT = Path(__file__).resolve().parents[2]
APP = ROOT / "examples" / "webapp" / "sign_in_app.py"
README_SCREENSHOT = ROOT / "docs" / "images" / "sign-in.png"
OFF_SITE = ["//evil.example", "https://evil.example", "/\\evil.example"]


@dataclass
class Server:
    url: str
    user: str
    password: str
    log: Path


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def banner(text: str) -> tuple[str, str, str] | None:
    """The URL, user name and password that the application printed."""
    url = re.search(r"^Sign-in demo: (\S+)$", text, re.M)
    user = re.search(r"^  user name: (\S+)$", text, re.M)
    password = re.search(r"^  password:  (\S+)$", text, re.M)
    if url and user and password:
        return url.group(1), user.group(1), password.group(1)
    return None


def answers(url: str) -> bool:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(url + "sign-in", timeout=2) as response:
            return response.status == 200
    except OSError:
        return False


@pytest.fixture
def serve(tmp_path):
    """Starts the application with extra settings; stops every one started."""
    processes: list[subprocess.Popen] = []

    def start(**settings: str) -> Server:
        port = free_port()
        log = tmp_path / f"app-{port}.log"
        env = {name: value for name, value in os.environ.items() if not name.startswith("AUTHENTICATOR_DEMO_")}
        env.update(PYTHONUNBUFFERED="1", AUTHENTICATOR_DEMO_PORT=str(port),
                   AUTHENTICATOR_DEMO_BCRYPT_ROUNDS="4", **settings)
        with open(log, "wb") as out:
            process = subprocess.Popen([sys.executable, str(APP)], stdout=out, stderr=subprocess.STDOUT, env=env)
        processes.append(process)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if process.poll() is not None:
                pytest.fail(f"the application stopped at start:\n{log.read_text()}")
            printed = banner(log.read_text())
            if printed and answers(printed[0]):
                url, user, password = printed
                assert url == f"http://127.0.0.1:{port}/"
                return Server(url, user, password, log)
            time.sleep(0.1)
        pytest.fail(f"the application did not answer within 60 s:\n{log.read_text()}")

    yield start
    for process in processes:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture(scope="module")
def browser():
    # Chromium's sandbox cannot start as root.
    args = ["--no-sandbox"] if os.geteuid() == 0 else []
    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=CHROMIUM, headless=True, args=args)
        yield browser
        browser.close()


@pytest.fixture
def page(browser):
    """A page in a browser profile of its own. Requests that would leave the
    loopback address are stopped and recorded in page.off_site."""
    context = browser.new_context(viewport={"width": 480, "height": 640})
    off_site: list[str] = []

    def stop(route):
        off_site.append(route.request.url)
        route.abort()

    context.route(re.compile(r"^(?!http://127\.0\.0\.1:\d+/)"), stop)
    page = context.new_page()
    page.off_site = off_site
    yield page
    context.close()


@pytest.fixture
def shot(page, tmp_path):
    """Saves a screenshot of the page as it is now, numbered in order."""
    taken = []

    def take(name: str) -> Path:
        path = tmp_path / f"{len(taken) + 1:02d}-{name}.png"
        page.screenshot(path=str(path), full_page=True)
        taken.append(path)
        return path

    return take


def sign_in(page, server: Server, password: str | None = None, state: str = "/profile") -> None:
    page.goto(server.url + "sign-in?next=" + urllib.parse.quote(state, safe=""))
    page.fill("input[name=username]", server.user)
    page.fill("input[name=password]", server.password if password is None else password)
    page.click("button[type=submit]")


def expect_refusal(page, text: str) -> None:
    expect(page.locator("h1")).to_have_text("Refused")
    expect(page.locator("#refusal")).to_contain_text(text)


def write_readme_screenshot(browser, server: Server) -> None:
    context = browser.new_context(viewport={"width": 440, "height": 380})
    page = context.new_page()
    page.goto(server.url + "sign-in")
    page.fill("input[name=username]", server.user)
    page.screenshot(path=str(README_SCREENSHOT), full_page=True)
    context.close()


def test_sign_in_shows_the_profile(browser, page, serve, shot):
    server = serve()
    if os.environ.get("AUTHENTICATOR_UPDATE_SCREENSHOT") == "1":
        write_readme_screenshot(browser, server)
    page.goto(server.url)
    expect(page).to_have_url(server.url + "sign-in")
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


def test_wrong_password_is_refused(page, serve, shot):
    server = serve()
    sign_in(page, server, password=server.password + "x")
    expect_refusal(page, "Wrong user name or password.")
    shot("wrong-password")
    page.goto(server.url + "profile")
    expect(page).to_have_url(re.compile(re.escape(server.url + "sign-in")))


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

    page.click("text=demo mailbox")
    expect(page.locator("h1")).to_have_text("Demo mailbox")
    shot("mailbox")
    links = page.locator("a.link")
    expect(links).to_have_count(1)
    link = links.get_attribute("href")
    assert link.startswith(server.url + "reset/new?token=")
    assert link in server.log.read_text()

    links.click()
    expect(page.locator("h1")).to_have_text("Choose a new password")
    shot("new-password")
    new_password = "a brand new passphrase"
    page.fill("input[name=password]", new_password)
    page.fill("input[name=confirm]", new_password)
    page.click("button[type=submit]")
    expect(page.locator("h1")).to_have_text("Password changed")
    shot("password-changed")

    sign_in(page, server)
    expect_refusal(page, "Wrong user name or password.")
    shot("old-password-refused")
    sign_in(page, server, password=new_password)
    expect(page).to_have_url(server.url + "profile")
    expect(page.locator("h1")).to_have_text("Signed in as Demo User")
    shot("profile-new-password")

    page.goto(link)
    expect_refusal(page, "This reset link is not valid any more.")
    shot("old-reset-link-refused")
    assert page.off_site == []


def test_expired_callback_link_is_refused(page, serve, shot):
    # Callback links that expire before they are issued: every sign-in's
    # link has expired by the time the browser follows it.
    server = serve(AUTHENTICATOR_DEMO_CALLBACK_LIFETIME="-60")
    sign_in(page, server)
    expect(page).to_have_url(re.compile(re.escape(server.url + "callback?token=")))
    expect_refusal(page, "This sign-in link is not valid: it has expired")
    shot("expired-callback-refused")
    page.goto(server.url + "profile")
    expect(page).to_have_url(re.compile(re.escape(server.url + "sign-in")))
