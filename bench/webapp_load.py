"""The sign-in web application under load: `make demo`'s server (gunicorn,
its default workers and bcrypt cost) driven by 8, 32 and 64 clients at once
through the sign-in flow and the password reset flow. Prints flows per
second, p50 and p99 of a flow's time, and the count of errors and wrong
answers, beside the ceiling that bcrypt sets: workers / the time of one
check (each flow costs one bcrypt operation: the sign-in's check, the new
password's hash).

Run it with bench/webapp-load.sh (which builds `make demo`'s environment);
options: --clients 8,32,64 --seconds 15 --workers 4 --database-url URL.
Each level runs for a bounded time and a bounded count of flows; the server
listens on 127.0.0.1 only and is stopped at the end.

--proxy puts Debian's nginx in front, from examples/webapp/deploy/nginx.conf
with a throw-away certificate (made with openssl), and the application gets
the production settings for it (an https base URL, PROXIES=1); the clients
then speak HTTPS to nginx. --addresses many,one says where the clients come
from: "many" gives every client an address of its own on the loopback
network (127.0.0.2, 127.0.0.3, ...), "one" sends all from 127.0.0.1, as
users behind one NAT. --default-limits keeps the application's own rate
limits (otherwise they are raised out of the way).

A sign-in flow: the form, its POST, the callback, the profile, which must
name the client's own user. A reset flow: the request form and its POST,
the demo mailbox until the client's new link is there, the link's form and
the new password, which the client's next sign-in uses. Every client has a
user of its own (from an htpasswd file). A refusal where the flow expects
success (a 429 included) counts as a wrong answer.
"""

from __future__ import annotations

import argparse
import html
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

import bcrypt

ROOT = Path(__file__).resolve().parents[1]
APP_DIR = ROOT / "examples" / "webapp"
sys.path.insert(0, str(APP_DIR / "deploy"))
import render as nginx_deploy  # noqa: E402  (the deployment's nginx template, rendered)

# `make demo`: the package, run from the folder that holds it.
LAUNCHER = [sys.executable, "-m", "sign_in_app"]
START_PASSWORD = "bench start password"
MAX_FLOWS_PER_CLIENT = 200


class WrongAnswer(Exception):
    """The server answered, but not what the flow expects."""


@dataclass
class Target:
    """Where the clients send their requests: gunicorn, or nginx over TLS."""

    port: int
    base_url: str
    tls: ssl.SSLContext | None = None

    def connect(self, source: str) -> http.client.HTTPConnection:
        if self.tls is not None:
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=120, context=self.tls,
                                               source_address=(source, 0))
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=120, source_address=(source, 0))


class Browser:
    """One client: a cookie jar and a new connection per request, as the
    sync workers close each one."""

    def __init__(self, target: Target, source: str = "127.0.0.1"):
        self.target = target
        self.source = source
        self.cookies: dict[str, str] = {}

    def request(self, method: str, path: str, form: dict | None = None) -> tuple[int, http.client.HTTPMessage, str]:
        """``fetch``, where a server error (5xx) raises."""
        status, headers, text = self.fetch(method, path, form)
        if status >= 500:
            raise RuntimeError(f"{method} {path.split('?')[0]}: {status}")
        return status, headers, text

    def fetch(self, method: str, path: str, form: dict | None = None) -> tuple[int, http.client.HTTPMessage, str]:
        """One request on a connection of its own: (status, headers, body);
        the answer's cookies go into the jar (a cleared one leaves it)."""
        connection = self.target.connect(self.source)
        # A browser names the site's own page it comes from (the referrer
        # policy is same-origin); the CSRF check wants it over HTTPS.
        headers = {"Host": f"127.0.0.1:{self.target.port}", "Referer": self.target.base_url + "/"}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{name}={value}" for name, value in self.cookies.items())
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            connection.request(method, path, body, headers)
            response = connection.getresponse()
            text = response.read().decode("utf-8", "replace")
        finally:
            connection.close()
        for cookie in response.headers.get_all("Set-Cookie") or []:
            name, _, rest = cookie.partition("=")
            value = rest.split(";", 1)[0]
            if value and "01 Jan 1970" not in cookie:
                self.cookies[name] = value
            else:
                self.cookies.pop(name, None)
        return response.status, response.headers, text


def expect(condition: bool, what: str) -> None:
    if not condition:
        raise WrongAnswer(what)


# A form's CSRF token, as the application's pages write it.
CSRF_TOKEN = re.compile(r'name="csrf_token"[^>]*value="([^"]+)"')


def csrf_of(text: str) -> str:
    match = CSRF_TOKEN.search(text)
    expect(match is not None, "a form without its CSRF token")
    return match.group(1)


class Client:
    def __init__(self, target: Target, user: str, source: str):
        self.target = target
        self.user = user
        self.source = source
        self.password = START_PASSWORD
        self.resets = 0
        self.last_link: str | None = None

    def sign_in(self) -> None:
        browser = Browser(self.target, self.source)
        status, _, text = browser.request("GET", "/sign-in")
        expect(status == 200, f"sign-in form: {status}")
        status, headers, _ = browser.request("POST", "/sign-in", {
            "csrf_token": csrf_of(text), "username": self.user, "password": self.password, "state": "/profile"})
        expect(status == 302 and headers["Location"].startswith("/callback?token="), f"sign-in: {status}")
        # The link puts its token into the session and leads on to /callback.
        status, headers, _ = browser.request("GET", headers["Location"])
        expect(status == 302 and headers["Location"] == "/callback", f"callback link: {status}")
        status, headers, _ = browser.request("GET", "/callback")
        expect(status == 302 and headers["Location"] == "/profile", f"callback: {status}")
        status, _, text = browser.request("GET", "/profile")
        expect(status == 200 and f"Signed in as {self.user}</h1>" in text, f"profile: {status}, not {self.user}'s")

    def reset(self) -> None:
        browser = Browser(self.target, self.source)
        status, _, text = browser.request("GET", "/reset")
        expect(status == 200, f"reset form: {status}")
        status, _, text = browser.request("POST", "/reset", {"csrf_token": csrf_of(text), "username": self.user})
        expect(status == 200 and "Check your mailbox" in text, f"reset request: {status}")
        link = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            status, _, text = browser.request("GET", f"/mailbox?to={self.user}")
            links = re.findall(r'class="link" href="([^"]+)"', text)
            if links and html.unescape(links[0]) != self.last_link:
                link = html.unescape(links[0])
                break
            time.sleep(0.02)
        expect(link is not None, "no reset mail within 30 s")
        self.last_link = link
        expect(link.startswith(f"{self.target.base_url}/reset/new?token="), "a link off the base URL")
        path = link[len(self.target.base_url):]
        # The link puts its token into the session and leads on to the form.
        status, headers, _ = browser.request("GET", path)
        expect(status == 302 and headers["Location"] == "/reset/new", f"reset link: {status}")
        status, _, text = browser.request("GET", "/reset/new")
        expect(status == 200, f"new password form: {status}")
        new_password = f"bench password {self.user} {self.resets + 1}"
        status, _, text = browser.request("POST", "/reset/new", {
            "csrf_token": csrf_of(text), "password": new_password, "confirm": new_password})
        expect(status == 200 and "Password changed" in text, f"new password: {status}")
        self.resets += 1
        self.password = new_password


def run_level(clients: list[Client], flow: str, seconds: float) -> dict:
    times: list[float] = []
    errors: list[str] = []
    wrong: list[str] = []
    lock = threading.Lock()
    start = threading.Barrier(len(clients) + 1)
    stop_at = [0.0]

    def run(client: Client) -> None:
        start.wait()
        for _ in range(MAX_FLOWS_PER_CLIENT):
            if time.monotonic() >= stop_at[0]:
                return
            began = time.monotonic()
            try:
                getattr(client, flow)()
            except WrongAnswer as answer:
                with lock:
                    wrong.append(str(answer))
            except Exception as error:  # counted and shown
                with lock:
                    errors.append(f"{type(error).__name__}: {error}")
            else:
                with lock:
                    times.append(time.monotonic() - began)

    threads = [threading.Thread(target=run, args=(client,)) for client in clients]
    for thread in threads:
        thread.start()
    began = time.monotonic()
    stop_at[0] = began + seconds
    start.wait()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - began
    ordered = sorted(times)

    def quantile(q: float) -> float:
        return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")

    return {"flows": len(times), "rate": len(times) / elapsed, "p50": quantile(0.50), "p99": quantile(0.99),
            "errors": errors, "wrong": wrong}


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def one_check_seconds(rounds: int) -> float:
    hashed = bcrypt.hashpw(START_PASSWORD.encode(), bcrypt.gensalt(rounds))
    samples = []
    for _ in range(5):
        began = time.perf_counter()
        bcrypt.checkpw(START_PASSWORD.encode(), hashed)
        samples.append(time.perf_counter() - began)
    return statistics.median(samples)


def start_server(port: int, instance: Path, users: int, workers: int, rounds: int, database_url: str | None,
                 settings: dict[str, str | None]):
    hashed = bcrypt.hashpw(START_PASSWORD.encode(), bcrypt.gensalt(rounds)).decode()
    htpasswd = instance.parent / "bench.htpasswd"
    htpasswd.write_text("".join(f"bench{number}:{hashed}\n" for number in range(users)))
    env = {name: value for name, value in os.environ.items() if not name.startswith("AUTHENTICATOR_DEMO_")}
    env.update(AUTHENTICATOR_DEMO_PORT=str(port), AUTHENTICATOR_DEMO_INSTANCE=str(instance),
               AUTHENTICATOR_DEMO_HTPASSWD=str(htpasswd), AUTHENTICATOR_DEMO_WORKERS=str(workers),
               AUTHENTICATOR_DEMO_BCRYPT_ROUNDS=str(rounds), AUTHENTICATOR_DEMO_MAILBOX="1",
               AUTHENTICATOR_DEMO_LIMIT_PER_USER="1000000000", AUTHENTICATOR_DEMO_LIMIT_PER_ADDRESS="1000000000",
               AUTHENTICATOR_DEMO_LIMIT_MAIL_PER_USER="1000000000",
               PYTHONUNBUFFERED="1")
    if database_url:
        env["AUTHENTICATOR_DEMO_DATABASE_URL"] = database_url
    # The run's own settings (the proxy's); None takes the application's default.
    for name, value in settings.items():
        if value is None:
            env.pop(f"AUTHENTICATOR_DEMO_{name}", None)
        else:
            env[f"AUTHENTICATOR_DEMO_{name}"] = value
    return launch_server(LAUNCHER, APP_DIR, env, instance.parent / "server.log", port, workers)


def launch_server(command: list[str], app_dir: Path, env: dict[str, str], log_path: Path, port: int,
                  workers: int) -> subprocess.Popen:
    """The application's gunicorn by ``command``, run in ``app_dir`` in a
    session of its own with its output in ``log_path``; returns once
    ``workers`` workers have booted and 127.0.0.1:``port`` serves the sign-in
    form (exits the bench if the server stops or is not up within 60 s)."""
    log = open(log_path, "wb")
    process = subprocess.Popen(command, cwd=app_dir, stdout=log, stderr=subprocess.STDOUT, env=env,
                               start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        text = log_path.read_text(errors="replace")
        if process.poll() is not None:
            sys.exit(f"the server stopped:\n{text}")
        if text.count("Booting worker") >= workers:
            try:
                if Browser(Target(port, f"http://127.0.0.1:{port}")).fetch("GET", "/sign-in")[0] == 200:
                    return process
            except OSError:
                pass
        time.sleep(0.2)
    process.kill()
    sys.exit("the server did not start within 60 s")


def make_certificate(folder: Path) -> tuple[Path, Path, Path]:
    """A throw-away authority and its certificate for 127.0.0.1: (authority,
    certificate, key)."""
    def openssl(*arguments: str) -> None:
        subprocess.run(["openssl", *arguments], check=True, capture_output=True, timeout=60)

    key_options = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key_options, "-keyout", str(folder / "ca.key"), "-out", str(folder / "ca.pem"),
            "-subj", "/CN=load test CA", "-days", "1", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *key_options, "-keyout", str(folder / "server.key"), "-out", str(folder / "server.csr"),
            "-subj", "/CN=127.0.0.1")
    (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", str(folder / "server.csr"), "-CA", str(folder / "ca.pem"),
            "-CAkey", str(folder / "ca.key"), "-CAcreateserial", "-days", "1", "-out", str(folder / "server.pem"),
            "-extfile", str(folder / "server.ext"))
    return folder / "ca.pem", folder / "server.pem", folder / "server.key"


def start_nginx(folder: Path, port: int, upstream: int) -> tuple[subprocess.Popen, Target]:
    """nginx from the deployment's template, on 127.0.0.1:``port``, in front
    of the gunicorn on ``upstream``."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    # nginx's worker (another user when the master runs as root) enters it.
    folder.mkdir()
    folder.chmod(0o755)
    folder.parent.chmod(0o755)
    ca, certificate, key = make_certificate(folder)
    values = {
        "SIGNIN_SERVER_NAME": "127.0.0.1", "SIGNIN_BASE_URL": f"https://127.0.0.1:{port}",
        "SIGNIN_LISTEN_HTTPS": f"127.0.0.1:{port}", "SIGNIN_LISTEN_HTTP": f"127.0.0.1:{free_port()}",
        "SIGNIN_CERTIFICATE": str(certificate), "SIGNIN_CERTIFICATE_KEY": str(key),
        "SIGNIN_UPSTREAMS": f"server 127.0.0.1:{upstream};", "SIGNIN_ACCESS_LOG": str(folder / "access.log"),
    }
    main = nginx_deploy.write_configuration(folder, values, workers=2, connections=1024, error_level="warn")
    process = subprocess.Popen([nginx, "-p", str(folder), "-c", str(main), "-e",
                                str(folder / "error.log"), "-g", "daemon off;"], start_new_session=True)
    target = Target(port, f"https://127.0.0.1:{port}", ssl.create_default_context(cafile=str(ca)))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit(f"nginx stopped:\n{(folder / 'error.log').read_text()}")
        try:
            Browser(target).request("GET", "/sign-in")
            return process, target
        except OSError:
            time.sleep(0.2)
    process.kill()
    sys.exit("nginx did not start within 30 s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clients", default="8,32,64")
    parser.add_argument("--seconds", type=float, default=15, help="each level's length (default 15)")
    parser.add_argument("--workers", type=int, default=4, help="gunicorn workers (make demo's default: 4)")
    parser.add_argument("--rounds", type=int, default=12, help="bcrypt cost (make demo's default: 12)")
    parser.add_argument("--database-url", help="a SQLAlchemy URL instead of SQLite in a fresh instance folder")
    parser.add_argument("--proxy", action="store_true", help="through nginx over HTTPS")
    parser.add_argument("--addresses", default="one", help="many, one, or both: many,one (default one)")
    parser.add_argument("--flows", default="sign-in,reset")
    parser.add_argument("--default-limits", action="store_true", help="keep the application's own rate limits")
    options = parser.parse_args()
    levels = [int(count) for count in options.clients.split(",")]
    addresses = options.addresses.split(",")
    flows = [(flow.replace("-", "_"), flow) for flow in options.flows.split(",")]

    check = one_check_seconds(options.rounds)
    port = free_port()
    settings: dict[str, str | None] = {}
    if options.default_limits:
        settings.update(LIMIT_PER_USER=None, LIMIT_PER_ADDRESS=None, LIMIT_MAIL_PER_USER=None)
    front = free_port() if options.proxy else None
    if front:
        settings.update(BASE_URL=f"https://127.0.0.1:{front}", TRUSTED_HOSTS="127.0.0.1", PROXIES="1")
    nginx = None
    with tempfile.TemporaryDirectory(prefix="webapp-load-") as folder:
        instance = Path(folder) / "instance"
        process = start_server(port, instance, max(levels), options.workers, options.rounds, options.database_url,
                               settings)
        try:
            target = Target(port, f"http://127.0.0.1:{port}")
            if front:
                nginx, target = start_nginx(Path(folder) / "nginx", front, port)
            database = (options.database_url or "sqlite").split(":", 1)[0]
            print(f"make demo's server: {options.workers} gunicorn workers, bcrypt cost {options.rounds}, "
                  f"{database}, {os.cpu_count()} cores" + (", through nginx over HTTPS" if front else "")
                  + (", the application's rate limits" if options.default_limits else ", rate limits raised"))
            print(f"bcrypt ceiling: {options.workers} workers / {check * 1000:.0f} ms a check = "
                  f"{options.workers / check:.1f} flows/s (one bcrypt operation a flow)\n")
            print("| flow | addresses | clients | flows | flows/s | p50 (ms) | p99 (ms) | errors | wrong answers |")
            print("|---|---|---|---|---|---|---|---|---|")
            problems = []
            clients = [Client(target, f"bench{number}", "127.0.0.1") for number in range(max(levels))]
            for where in addresses:
                for number, client in enumerate(clients):
                    client.source = f"127.0.0.{2 + number}" if where == "many" else "127.0.0.1"
                for count in levels:
                    for flow, name in flows:
                        result = run_level(clients[:count], flow, options.seconds)
                        print(f"| {name} | {where} | {count} | {result['flows']} | {result['rate']:.1f} | "
                              f"{result['p50'] * 1000:.0f} | {result['p99'] * 1000:.0f} | "
                              f"{len(result['errors'])} | {len(result['wrong'])} |", flush=True)
                        problems += result["errors"][:3] + result["wrong"][:3]
            for problem in problems:
                print("  ", problem)
        finally:
            if nginx is not None:
                os.killpg(nginx.pid, signal.SIGQUIT)
                nginx.wait(timeout=30)
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=30)
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
