"""The web application's tests need Flask and its other packages (and, for
the browser test, Playwright and Debian's chromium): tools/webapp-check.sh
runs them in an environment of their own, .venv/webapp. Elsewhere they are
skipped.

Every test that touches the database runs twice: on SQLite in the test's
own instance folder, and on PostgreSQL, in a database of its own on a
server that this file starts (Debian's postgresql, as the user postgres when
run as root) and stops at the end. Where PostgreSQL is not installed those
runs are skipped, unless AUTHENTICATOR_WEBAPP_REQUIRE_POSTGRESQL=1 (which
tools/webapp-check.sh sets when it installs the server) makes that a failure.
"""

from __future__ import annotations

import datetime
import glob
import ipaddress
import itertools
import os
import pwd
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path

import pytest

pytest.importorskip("flask", reason="the web application's tests run in tools/webapp-check.sh")

APP_DIR = Path(__file__).resolve().parents[2] / "examples" / "webapp"
sys.path.insert(0, str(APP_DIR))


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _postgres_bin() -> Path | None:
    found = shutil.which("pg_ctl")
    if found:
        return Path(found).parent
    for candidate in sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: int(Path(p).parent.name),
                            reverse=True):
        if Path(candidate, "pg_ctl").exists():
            return Path(candidate)
    return None


class PostgresServer:
    """A throwaway PostgreSQL server on 127.0.0.1, trusting local connections."""

    def __init__(self, bindir: Path):
        self.bindir = bindir
        self.port = free_port()
        self.dir = Path(tempfile.mkdtemp(prefix="webapp-postgresql-"))
        self.data = self.dir / "data"
        self.as_user: list[str] = []
        if os.geteuid() == 0:
            # The server refuses to run as root.
            account = pwd.getpwnam("postgres")
            os.chown(self.dir, account.pw_uid, account.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        self.names = itertools.count(1)

    def run(self, *command: str) -> None:
        subprocess.run([*self.as_user, *command], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def start(self) -> None:
        self.run(str(self.bindir / "initdb"), "-D", str(self.data), "-A", "trust", "-U", "postgres",
                 "-E", "UTF8", "--no-sync")
        options = f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.dir} -c fsync=off -c max_connections=200"
        self.run(str(self.bindir / "pg_ctl"), "-D", str(self.data), "-l", str(self.dir / "server.log"),
                 "-o", options, "-w", "-t", "60", "start")

    def stop(self) -> None:
        try:
            self.run(str(self.bindir / "pg_ctl"), "-D", str(self.data), "-m", "fast", "-w", "stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def new_database(self) -> str:
        """The URL of a new, empty database."""
        import psycopg

        name = f"webapp_{os.getpid()}_{next(self.names)}"
        with psycopg.connect(f"host=127.0.0.1 port={self.port} user=postgres dbname=postgres",
                             autocommit=True) as connection:
            connection.execute(f'CREATE DATABASE "{name}"')
        return f"postgresql+psycopg://postgres@127.0.0.1:{self.port}/{name}"


@pytest.fixture(scope="session")
def postgres():
    bindir = _postgres_bin()
    if bindir is None:
        message = "Debian's postgresql is not installed (tools/webapp-check.sh installs it when run as root)"
        if os.environ.get("AUTHENTICATOR_WEBAPP_REQUIRE_POSTGRESQL") == "1":
            pytest.fail(message)
        pytest.skip(message)
    server = PostgresServer(bindir)
    try:
        server.start()
    except subprocess.CalledProcessError as error:
        server.stop()
        pytest.fail(f"PostgreSQL did not start: {error.stderr.decode(errors='replace')}")
    yield server
    server.stop()


@pytest.fixture(params=["sqlite", "postgresql"])
def database_url(request, tmp_path):
    """A fresh database: a file in the test's instance folder, or a new
    database on the test server."""
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path / 'instance' / 'users.sqlite3'}"
    return request.getfixturevalue("postgres").new_database()


def wait_for(condition, timeout: float = 10, interval: float = 0.05):
    """Polls ``condition`` until it answers something true, and answers that."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


ROOT = APP_DIR.parents[1]
# `make demo` runs the package from the folder that holds it.
LAUNCHER = [sys.executable, "-m", "sign_in_app"]
TRACE_DIR = Path(__file__).resolve().parent / "bcrypt_trace"
WORKERS = 3


@dataclass
class Server:
    """A running `make demo`: its address, the printed user, and its output
    (gunicorn's access and error logs and the app's log)."""

    url: str
    user: str
    password: str
    log: Path
    trace: Path
    process: subprocess.Popen

    def output(self) -> str:
        return self.log.read_text(errors="replace")

    def bcrypt_checks(self) -> list[str]:
        return self.trace.read_text().splitlines() if self.trace.exists() else []

    def worker_pids(self) -> set[str]:
        """The processes that answered requests, from the access log."""
        return set(re.findall(r"^\S+ \[<(\d+)>\] \"", self.output(), re.M))


def banner(text: str) -> tuple[str, str, str] | None:
    """The URL, user name and password that the demo printed."""
    url = re.search(r"^Sign-in demo: (\S+)$", text, re.M)
    user = re.search(r"^  user name: (\S+)$", text, re.M)
    password = re.search(r"^  password:  (\S+)$", text, re.M)
    if url and user and password:
        return url.group(1), user.group(1), password.group(1)
    return None


def launcher_env(**settings: str) -> dict[str, str]:
    env = {name: value for name, value in os.environ.items() if not name.startswith("AUTHENTICATOR_DEMO_")}
    env.update(PYTHONUNBUFFERED="1", **{f"AUTHENTICATOR_DEMO_{name}": value for name, value in settings.items()})
    return env


@pytest.fixture
def serve(tmp_path, database_url):
    """Starts `make demo`'s server (the launcher, which becomes gunicorn with
    several workers) on the test's database with extra settings; stops every
    one started, and checks that no token reached its output."""
    servers: list[Server] = []

    def start(tls: tuple[Path, Path] | None = None, **settings: str) -> Server:
        """``tls``, a certificate and key file, makes gunicorn speak HTTPS
        itself, at an https base URL."""
        port = free_port()
        log = tmp_path / f"server-{port}.log"
        trace = tmp_path / f"bcrypt-{port}.trace"
        if tls:
            settings = {"BASE_URL": f"https://127.0.0.1:{port}", **settings}
        env = launcher_env(**{"PORT": str(port), "INSTANCE": str(tmp_path / "instance"),
                              "DATABASE_URL": database_url, "WORKERS": str(WORKERS),
                              "BCRYPT_ROUNDS": "4", "MAILBOX": "1", **settings})
        if tls:
            env["GUNICORN_CMD_ARGS"] = f"--certfile={tls[0]} --keyfile={tls[1]}"
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TRACE_DIR), env.get("PYTHONPATH")]))
        env["WEBAPP_TEST_BCRYPT_TRACE"] = str(trace)
        with open(log, "wb") as out:
            process = subprocess.Popen(LAUNCHER, stdout=out, stderr=subprocess.STDOUT, cwd=APP_DIR,
                                       env=env, start_new_session=True)
        server = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if process.poll() is not None:
                pytest.fail(f"the server stopped at start:\n{log.read_text()}")
            text = log.read_text(errors="replace")
            printed = banner(text)
            if printed and text.count("Booting worker") >= WORKERS and answers(printed[0]):
                url, user, password = printed
                assert url == f"{'https' if tls else 'http'}://127.0.0.1:{port}/"
                server = Server(url, user, password, log, trace, process)
                break
            time.sleep(0.1)
        if server is None:
            process.kill()
            pytest.fail(f"the server did not answer within 60 s:\n{log.read_text()}")
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.process.terminate()
        try:
            server.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(server.process.pid, 9)
            server.process.wait()
        output = server.output()
        # Every token is a JSON Web Token, which starts with "eyJ".
        leaked = [line for line in output.splitlines() if "eyJ" in line]
        assert leaked == [], "tokens in the server's logs"


def answers(url: str) -> bool:
    # Whether the server is up; a test's own certificate is not checked here.
    unchecked = ssl.create_default_context()
    unchecked.check_hostname = False
    unchecked.verify_mode = ssl.CERT_NONE
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                         urllib.request.HTTPSHandler(context=unchecked))
    try:
        with opener.open(url + "sign-in", timeout=2) as response:
            return response.status == 200
    except OSError:
        return False


def raw_head(connection: socket.socket, request: bytes) -> list[str]:
    """Sends ``request`` on ``connection`` as it is; answers the lines of the
    answer's head (the status line, then the header lines)."""
    connection.sendall(request)
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = connection.recv(65536)
        if not chunk:
            break
        answer += chunk
    return answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")


# A throw-away certificate authority, for the tests that speak HTTPS (over
# gunicorn's own TLS, and through nginx), and a browser HOME that trusts it.

CERTUTIL = shutil.which("certutil")


@dataclass
class Authority:
    """The authority's certificate, and a certificate for 127.0.0.1 that it
    signed, with that certificate's key (ECDSA); and one with an RSA key,
    which the key exchanges without forward secrecy need."""

    folder: Path
    ca: Path
    certificate: Path
    key: Path
    rsa_certificate: Path
    rsa_key: Path


def make_authority(folder: Path) -> Authority:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "sign-in tests' throw-away CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    def issue(key, certificate: Path, key_file: Path) -> None:
        server = (x509.CertificateBuilder()
                  .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
                  .issuer_name(ca_name)
                  .public_key(key.public_key()).serial_number(x509.random_serial_number())
                  .not_valid_before(now - datetime.timedelta(minutes=5))
                  .not_valid_after(now + datetime.timedelta(days=1))
                  .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                              x509.DNSName("localhost")]), critical=False)
                  .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                  .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                  .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                                 critical=False)
                  .sign(ca_key, hashes.SHA256()))
        certificate.write_bytes(server.public_bytes(serialization.Encoding.PEM))
        key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        key_file.chmod(0o600)

    authority = Authority(folder, folder / "ca.pem", folder / "server.pem", folder / "server-key.pem",
                          folder / "server-rsa.pem", folder / "server-rsa-key.pem")
    authority.ca.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    issue(ec.generate_private_key(ec.SECP256R1()), authority.certificate, authority.key)
    issue(rsa.generate_private_key(public_exponent=65537, key_size=2048), authority.rsa_certificate,
          authority.rsa_key)
    return authority


@pytest.fixture(scope="session")
def authority(tmp_path_factory):
    pytest.importorskip("cryptography", reason="the HTTPS tests run in tools/webapp-check.sh")
    return make_authority(tmp_path_factory.mktemp("authority"))


@pytest.fixture(scope="session")
def trusting_home(authority, tmp_path_factory):
    """A HOME whose NSS database (the one Chromium reads on Linux) trusts the
    test's authority for web servers: a browser started with it speaks real
    HTTPS and ignores no certificate error."""
    if CERTUTIL is None:
        pytest.skip("certutil is not installed: apt-get install libnss3-tools (tools/webapp-check.sh does)")
    home = tmp_path_factory.mktemp("browser-home")
    nssdb = home / ".pki" / "nssdb"
    nssdb.mkdir(parents=True)
    for command in (["-N", "--empty-password"], ["-A", "-n", "sign-in tests CA", "-t", "C,,", "-i", str(authority.ca)]):
        subprocess.run([CERTUTIL, "-d", f"sql:{nssdb}", *command], check=True, capture_output=True, timeout=60)
    return home


# The application in-process, through Flask's test client.

PASSWORD = "demo-password-for-tests"
BASE_URL = "http://127.0.0.1:8000"
NEW_PASSWORD = "a brand new passphrase"


def users_of(app):
    from sign_in_app.services import services_of

    return services_of(app).users


def count_bcrypt_checks(monkeypatch, delay: float = 0) -> list[int]:
    """Counts the bcrypt checks that run, in the list it answers; ``delay``
    makes each last that many seconds longer, so that requests sent at once
    check at the same time."""
    import bcrypt

    checks: list[int] = []
    original = bcrypt.checkpw

    def checkpw(password, hashed):
        checks.append(1)
        time.sleep(delay)
        return original(password, hashed)

    monkeypatch.setattr(bcrypt, "checkpw", checkpw)
    return checks


@pytest.fixture
def make_app(tmp_path, database_url):
    """Makes an application on the test's database with the demo user; the
    database connections of every one it made are closed after the test."""
    from flask.testing import FlaskClient

    from sign_in_app import Settings, create_app, setup_users

    class Client(FlaskClient):
        """A test client that talks to the application's own address."""

        def open(self, *args, **kwargs):
            kwargs.setdefault("base_url", BASE_URL)
            return super().open(*args, **kwargs)

    def make(warn=None, **settings):
        env = {
            "AUTHENTICATOR_DEMO_INSTANCE": str(tmp_path / "instance"),
            "AUTHENTICATOR_DEMO_DATABASE_URL": database_url,
            "AUTHENTICATOR_DEMO_PASSWORD": PASSWORD,
            "AUTHENTICATOR_DEMO_BCRYPT_ROUNDS": "4",
            "AUTHENTICATOR_DEMO_MAILBOX": "1",
            **{f"AUTHENTICATOR_DEMO_{name}": value for name, value in settings.items()},
        }
        app = create_app(env, warn=warn or (lambda message: None))
        made.append(app)
        app.test_client_class = Client
        setup_users(Settings.read(env), users_of(app))
        return app

    made = []
    yield make
    for app in made:
        users_of(app).engine.dispose()


@pytest.fixture
def app(make_app):
    return make_app()


@pytest.fixture
def client(app):
    return app.test_client()
