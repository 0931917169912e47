"""A production deployment for the tests: nginx (Debian's package) in front
of gunicorn, terminating HTTPS with a certificate from a throw-away
certificate authority, as examples/webapp/README.md's "Running in
production" says.

- The certificate is conftest's throw-away authority's (made with the
  cryptography package); Chromium trusts the authority through an NSS
  database (certutil, from Debian's libnss3-tools) in a HOME of its own, so
  it speaks real HTTPS and ignores no certificate error.
- nginx runs from the examples/webapp/deploy/nginx.conf template, rendered
  with the test's ports, certificate and upstreams, inside a small main
  configuration that gives it a folder of its own (pid file, logs, temporary
  files); it is started and stopped by the fixture, every wait bounded.
- gunicorn runs with the README's production settings, as written there:
  the test reads the settings file and the `add-user` line of the README's
  block, and the command of its systemd unit (deploy/sign-in.service), and
  gives each setting a value for 127.0.0.1 (the database, the SMTP sink,
  the secrets, the instance folder).
  One instance listens on a Unix socket in a folder that only its user and
  nginx's group may enter, as on one machine; several listen on TCP and
  believe forwarded headers from nginx's address alone, as on machines of
  their own (the README's "Beyond one machine").

The fixtures are imported by the test modules that use them.
"""

from __future__ import annotations

import grp
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import APP_DIR, ROOT, Authority, free_port, wait_for

# The deployment's own nginx template and its rendering, beside it.
sys.path.insert(0, str(APP_DIR / "deploy"))
import render as nginx_deploy  # noqa: E402

README = APP_DIR / "README.md"
UNIT = APP_DIR / "deploy" / "sign-in.service"
NGINX = shutil.which("nginx") or next((path for path in ["/usr/sbin/nginx"] if os.path.exists(path)), None)
needs_nginx = pytest.mark.skipif(
    NGINX is None, reason="Debian's nginx is not installed (tools/webapp-check.sh installs it when run as root)")
HOST = "127.0.0.1"
# The user that the README's `add-user` line makes, with a password of the test's.
PASSWORD = "a proxy test passphrase"
# gunicorn workers per instance (the README's 8 are one per core of a server).
WORKERS = 2
# The group of nginx's workers when its master runs as root with no `user`
# directive (Debian's www-data in the README's deployment).
NGINX_GROUP = "nogroup"


def stop_process(process: subprocess.Popen, first: int = signal.SIGTERM, timeout: float = 20) -> None:
    """Stops ``process`` (the leader of a session of its own) and its children."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, first)
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=10)
        except ProcessLookupError:
            pass


def log_text(path: Path) -> str:
    """A server's log as text so far (a line it is halfway through may not
    decode), or "" before the server has made it."""
    return path.read_text(errors="replace") if path.exists() else ""


# nginx.

@dataclass
class Nginx:
    folder: Path
    port: int
    http_port: int
    process: subprocess.Popen

    @property
    def url(self) -> str:
        return f"https://{HOST}:{self.port}/"

    @property
    def access_log(self) -> Path:
        return self.folder / "access.log"

    def access_lines(self) -> list[str]:
        return log_text(self.access_log).splitlines()

    def error_log(self) -> str:
        return log_text(self.folder / "error.log")


def start_nginx(authority: Authority, upstreams: list[str], port: int | None = None,
                read_timeout: str | None = None) -> Nginx:
    """nginx on free ports of 127.0.0.1 in front of the gunicorns at ``upstreams``
    (``host:port`` or ``unix:path``). ``read_timeout`` replaces the time nginx
    waits for gunicorn's answer, so that a test sees that wait end quickly."""
    # A folder that nginx's worker can enter when the master runs as root.
    folder = Path(tempfile.mkdtemp(prefix="webapp-nginx-"))
    folder.chmod(0o755)
    port = port or free_port()
    http_port = free_port()
    main = nginx_deploy.write_configuration(folder, {
        "SIGNIN_SERVER_NAME": HOST,
        "SIGNIN_BASE_URL": f"https://{HOST}:{port}",
        "SIGNIN_LISTEN_HTTPS": f"{HOST}:{port}",
        "SIGNIN_LISTEN_HTTP": f"{HOST}:{http_port}",
        "SIGNIN_CERTIFICATE": str(authority.certificate),
        "SIGNIN_CERTIFICATE_KEY": str(authority.key),
        "SIGNIN_UPSTREAMS": " ".join(f"server {upstream};" for upstream in upstreams),
        "SIGNIN_ACCESS_LOG": str(folder / "access.log"),
    }, workers=1, connections=512, error_level="notice")
    if read_timeout:
        site = folder / "sign-in.conf"
        text = site.read_text()
        assert "proxy_read_timeout 35s;" in text
        site.write_text(text.replace("proxy_read_timeout 35s;", f"proxy_read_timeout {read_timeout};"))
    command = [NGINX, "-p", str(folder), "-c", str(main), "-e", str(folder / "error.log")]
    checked = subprocess.run([*command, "-t", "-q"], capture_output=True, text=True, timeout=30)
    assert checked.returncode == 0, f"nginx refused its configuration:\n{checked.stderr}"
    process = subprocess.Popen([*command, "-g", "daemon off;"], stdout=subprocess.DEVNULL,
                               stderr=open(folder / "stderr.log", "wb"), start_new_session=True)
    server = Nginx(folder, port, http_port, process)
    if not wait_for(lambda: process.poll() is not None or tls_answers(authority, port), timeout=30) \
            or process.poll() is not None:
        stop_process(process)
        pytest.fail(f"nginx did not start:\n{server.error_log()}{(folder / 'stderr.log').read_text()}")
    return server


def tls_answers(authority: Authority, port: int) -> bool:
    context = ssl.create_default_context(cafile=str(authority.ca))
    try:
        with socket.create_connection((HOST, port), timeout=2) as raw, \
                context.wrap_socket(raw, server_hostname=HOST):
            return True
    except OSError:
        return False


def stop_nginx(server: Nginx) -> None:
    # QUIT: finish the requests in flight, then stop.
    stop_process(server.process, first=signal.SIGQUIT, timeout=15)
    shutil.rmtree(server.folder, ignore_errors=True)


# gunicorn with the README's production settings.

@dataclass
class Production:
    """What README.md's "Running in production" block runs."""

    settings: dict[str, str]
    gunicorn: list[str]
    add_user: list[str]
    # The gunicorn line of "Beyond one machine", for an instance on a machine
    # of its own.
    gunicorn_machine: list[str]


def readme_commands(block: str, name: str) -> list[list[str]]:
    """The arguments of every ``name`` command in a README code block."""
    lines = [shlex.split(line, comments=True) for line in block.splitlines()]
    return [words[1:] for words in lines if words and words[0] == name]


def readme_production() -> Production:
    text = README.read_text()
    section = text.split("## Running in production", 1)[1]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    machines = re.search(r"```sh\n(.*?)```", section.split("### Beyond one machine", 1)[1], re.S).group(1)
    # The settings file that the block writes (a here-document), and which
    # the unit reads as its EnvironmentFile.
    [(_, environment)] = re.findall(r"<<'(\w+)'\n(.*?)^\1$", block, re.S | re.M)
    settings, add_user = {}, None
    for line in environment.splitlines():
        words = shlex.split(line, comments=True)
        if words:
            name, _, value = words[0].partition("=")
            settings[name] = value
    for line in block.replace(environment, "").splitlines():
        words = shlex.split(line, comments=True)
        programs = [os.path.basename(word) for word in words]
        if "flask" in programs and "add-user" in words:
            add_user = words[programs.index("flask") + 1:]
    [start] = [line for line in UNIT.read_text().splitlines() if line.startswith("ExecStart=")]
    program, *gunicorn = shlex.split(start.removeprefix("ExecStart="))
    assert os.path.basename(program) == "gunicorn" and add_user, \
        "the README's production block adds a user, and the unit runs gunicorn"
    assert f"EnvironmentFile={block.split('cat >', 1)[1].split()[0]}" in UNIT.read_text(), \
        "the unit reads the settings file that the README's block writes"
    [gunicorn_machine] = readme_commands(machines, "gunicorn")
    return Production(settings, gunicorn, add_user, gunicorn_machine)


def production_values(base_url: str, database_url: str, mail_url: str, shared: dict[str, str]) -> dict[str, str]:
    """A value on this machine for each of the README's settings."""
    production = readme_production()
    values = {
        "AUTHENTICATOR_DEMO_BASE_URL": base_url,
        "AUTHENTICATOR_DEMO_TRUSTED_HOSTS": HOST,
        "AUTHENTICATOR_DEMO_PROXIES": production.settings["AUTHENTICATOR_DEMO_PROXIES"],
        "AUTHENTICATOR_DEMO_DATABASE_URL": database_url,
        "AUTHENTICATOR_DEMO_SECRET": shared["secret"],
        "AUTHENTICATOR_DEMO_KEY": shared["key"],
        "AUTHENTICATOR_DEMO_MAIL": mail_url,
        "AUTHENTICATOR_DEMO_MAIL_FROM": production.settings["AUTHENTICATOR_DEMO_MAIL_FROM"],
        "AUTHENTICATOR_DEMO_WORKERS": str(WORKERS),
        # Each instance's own folder, which instance_env sets.
        "AUTHENTICATOR_DEMO_INSTANCE": "",
    }
    unknown = sorted(set(production.settings) - set(values))
    assert unknown == [], f"the README's production settings name {unknown}, which this test gives no value"
    return {name: values[name] for name in production.settings}


@dataclass
class Instance:
    """One gunicorn: on a Unix socket (``socket``) or on a TCP port."""

    port: int | None
    socket: Path | None
    log: Path
    process: subprocess.Popen

    @property
    def upstream(self) -> str:
        return f"unix:{self.socket}" if self.socket else f"{HOST}:{self.port}"

    def connect(self, timeout: float = 2) -> socket.socket:
        """A connection straight to this gunicorn, around nginx."""
        if self.socket is None:
            return socket.create_connection((HOST, self.port), timeout=timeout)
        connection = socket.socket(socket.AF_UNIX)
        connection.settimeout(timeout)
        try:
            connection.connect(str(self.socket))
        except OSError:
            connection.close()
            raise
        return connection

    def output(self) -> str:
        return log_text(self.log)


@dataclass
class Deployment:
    nginx: Nginx
    instances: list[Instance]
    user: str
    password: str
    email: str
    ca: Path

    @property
    def url(self) -> str:
        return self.nginx.url

    def upstreams(self, pattern: str, count: int) -> list[str]:
        """The gunicorn that answered each logged request that matches ``pattern``, in order,
        once ``count`` of them are logged: nginx writes a request's line after its answer
        has gone out, so the last answers a client got may not be in the log yet (waits
        up to 10 s)."""
        def found() -> list[str]:
            return [line.rsplit("upstream=", 1)[1] for line in self.nginx.access_lines()
                    if re.search(pattern, line)]
        return wait_for(lambda: len(found()) >= count and found()) or found()


def instance_env(values: dict[str, str], instance: Path, **extra: str) -> dict[str, str]:
    env = {name: value for name, value in os.environ.items() if not name.startswith("AUTHENTICATOR_DEMO_")}
    # Every machine has an instance folder of its own; the hashes are cheap
    # so that the tests run quickly.
    env.update(values, AUTHENTICATOR_DEMO_INSTANCE=str(instance), AUTHENTICATOR_DEMO_BCRYPT_ROUNDS="4",
               PYTHONUNBUFFERED="1", **{f"AUTHENTICATOR_DEMO_{name}": value for name, value in extra.items()})
    return env


def socket_folder() -> Path:
    """The folder of a gunicorn's Unix socket, as the README makes it: its
    owner and nginx's group may enter it, no one else. (A folder of /tmp's
    own: a socket's path must be short.)"""
    folder = Path(tempfile.mkdtemp(prefix="sign-in-"))
    if os.geteuid() == 0:
        os.chown(folder, -1, grp.getgrnam(NGINX_GROUP).gr_gid)
    folder.chmod(0o750)
    return folder


def start_instance(folder: Path, env: dict[str, str], machine: bool = False) -> Instance:
    """gunicorn as the README runs it: on one machine, on a Unix socket and
    with nginx's group (the group of its socket); as on a machine of its own
    (``machine``), on a TCP port of 127.0.0.1, believing nginx's address."""
    production = readme_production()
    arguments = list(production.gunicorn_machine if machine else production.gunicorn)
    bind = arguments.index("--bind")
    port, path, group = None, None, None
    if machine:
        port = free_port()
        arguments[bind + 1] = f"{HOST}:{port}"
        arguments[arguments.index("--forwarded-allow-ips") + 1] = HOST
    else:
        assert arguments[bind + 1].startswith("unix:"), "the README's gunicorn listens on a Unix socket"
        path = socket_folder() / "gunicorn.sock"
        arguments[bind + 1] = f"unix:{path}"
        group = NGINX_GROUP if os.geteuid() == 0 else None
    log = folder / f"gunicorn-{port or path.parent.name}.log"
    with open(log, "wb") as out:
        # Run in the application's folder, as the README's copy would be.
        process = subprocess.Popen([sys.executable, "-m", "gunicorn", *arguments], cwd=APP_DIR, env=env,
                                   stdout=out, stderr=subprocess.STDOUT, start_new_session=True, group=group)
    instance = Instance(port, path, log, process)

    def ready() -> bool:
        if process.poll() is not None:
            return True
        if instance.output().count("Booting worker") < int(env["AUTHENTICATOR_DEMO_WORKERS"]):
            return False
        try:
            with instance.connect():
                return True
        except OSError:
            return False

    if not wait_for(ready, timeout=60) or process.poll() is not None:
        stop_process(process)
        pytest.fail(f"gunicorn did not start:\n{instance.output()}")
    return instance


def add_user(env: dict[str, str], password: str) -> tuple[str, str]:
    """Runs the README's `add-user` line; answers the user's name and address."""
    arguments = readme_production().add_user
    done = subprocess.run([sys.executable, "-m", "flask", *arguments, "--password", password], cwd=APP_DIR,
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    name = arguments[arguments.index("add-user") + 1]
    return name, arguments[arguments.index("--email") + 1]


@pytest.fixture
def deploy(tmp_path, authority, smtp_sink):
    """Starts the deployment: ``instances`` gunicorns on ``database_url``,
    each with an instance folder of its own and the shared secrets given by
    settings, behind one nginx. Stops everything at the end and checks that
    no token reached a log."""
    started: list[Deployment] = []

    def start(database_url: str, instances: int = 1, machines: bool | None = None, read_timeout: str | None = None,
              **extra: str) -> Deployment:
        """The instances run as on machines of their own (TCP) when there are
        several or ``machines`` says so, else as on nginx's machine (a Unix
        socket)."""
        if machines is None:
            machines = instances > 1
        if database_url.startswith("sqlite:///"):
            Path(database_url[len("sqlite:///"):]).parent.mkdir(parents=True, exist_ok=True)
        port = free_port()
        shared = {"secret": secrets.token_urlsafe(32), "key": secrets.token_urlsafe(64)}
        values = production_values(f"https://{HOST}:{port}", database_url, smtp_sink.url, shared)
        envs = [instance_env(values, tmp_path / f"instance-{number}", **extra) for number in range(instances)]
        user, email = add_user(envs[0], PASSWORD)
        running = []
        try:
            for env in envs:
                running.append(start_instance(tmp_path, env, machine=machines))
            nginx = start_nginx(authority, [instance.upstream for instance in running], port=port,
                                read_timeout=read_timeout)
        except BaseException:
            for instance in running:
                stop_process(instance.process)
            raise
        deployment = Deployment(nginx, running, user, PASSWORD, email, authority.ca)
        started.append(deployment)
        return deployment

    yield start
    for deployment in started:
        logs = "\n".join(deployment.nginx.access_lines())
        stop_nginx(deployment.nginx)
        for instance in deployment.instances:
            stop_process(instance.process)
            if instance.socket:
                shutil.rmtree(instance.socket.parent, ignore_errors=True)
        for output in [logs, *(instance.output() for instance in deployment.instances)]:
            # Every token is a JSON Web Token, which starts with "eyJ".
            leaked = [line for line in output.splitlines()
                      if "eyJ" in line or ("token=" in line and "token=[masked]" not in line)]
            assert leaked == [], "a token in a log"


class Sink:
    """An SMTP server on 127.0.0.1 that keeps every message."""

    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        import email
        import email.policy

        self.messages.append(email.message_from_bytes(envelope.content, policy=email.policy.default))
        return "250 OK"

    def links_to(self, address: str) -> list[str]:
        return [word for message in self.messages if message["To"] == address
                for word in message.get_content().split() if word.startswith("https://")]

    def new_link(self, address: str, seen: int) -> str:
        links = wait_for(lambda: self.links_to(address)[seen:])
        assert links, "no reset mail arrived"
        return links[0]


@pytest.fixture
def smtp_sink():
    from aiosmtpd.controller import Controller

    sink = Sink()
    controller = Controller(sink, hostname=HOST, port=free_port())
    controller.start()
    sink.url = f"smtp://{HOST}:{controller.port}"
    yield sink
    controller.stop()
