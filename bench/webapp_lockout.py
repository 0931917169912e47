"""Can an attacker who knows a user name keep that user out? `make demo`'s
server, with its default limits, workers and bcrypt cost, while an attacker
sends a steady stream of wrong passwords for the demo user from 1 and then
from 50 loopback addresses (127.0.0.2 and up, as source addresses), and the
real user tries the right password every 10 seconds: either ("fresh") each
time from an address not used before (127.0.1.2 and up), or ("shared") from
the attacker's own first address, as a user behind the attacker's NAT, in
one browser that keeps its cookies and signed in there once before the
attack began.

Prints, for each run: the attacker's attempts and how they were answered
(403: the password was checked and was wrong; 429: refused by a limit,
unchecked), the rate at which the attacker got passwords checked, and the
user's tries, sign-ins and slowest answer.

Run it with bench/webapp-lockout.sh (which builds `make demo`'s
environment); options: --seconds 300 (each run), --addresses 1,50,
--user fresh,shared (where the user signs in from), --rate 20 (attacker's
attempts per second), --app-dir (another copy of the application, to
measure an older one). The server listens on 127.0.0.1 only
and is stopped at the end.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from webapp_load import CSRF_TOKEN, Browser, Target, free_port, launch_server

ROOT = Path(__file__).resolve().parents[1]
APP_DIR = ROOT / "examples" / "webapp"
USER_PERIOD = 10.0


class Client:
    """One browser at one source address (the load bench's, over plain HTTP)."""

    def __init__(self, port: int, address: str):
        self.browser = Browser(Target(port, f"http://127.0.0.1:{port}"), address)

    def sign_in(self, user: str, password: str) -> int:
        status, _, text = self.browser.fetch("GET", "/sign-in")
        csrf = CSRF_TOKEN.search(text)
        if status != 200 or not csrf:
            return -status
        status, _, _ = self.browser.fetch("POST", "/sign-in", {"csrf_token": csrf.group(1), "username": user,
                                                               "password": password, "state": "/profile"})
        return status


def start_server(port: int, folder: Path, app_dir: Path, password: str) -> subprocess.Popen:
    env = {name: value for name, value in os.environ.items() if not name.startswith("AUTHENTICATOR_DEMO_")}
    env.update(AUTHENTICATOR_DEMO_PORT=str(port), AUTHENTICATOR_DEMO_INSTANCE=str(folder / "instance"),
               AUTHENTICATOR_DEMO_PASSWORD=password, PYTHONUNBUFFERED="1")
    # This application is a package; an older one was a script.
    script = app_dir / "sign_in_app.py"
    command = [sys.executable, str(script)] if script.exists() else [sys.executable, "-m", "sign_in_app"]
    return launch_server(command, app_dir, env, folder / "server.log", port, workers=1)


def stop(process: subprocess.Popen) -> None:
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def run(port: int, addresses: int, user_from: str, seconds: float, rate: float, password: str,
        first_user_address: int) -> dict:
    attacker_addresses = [f"127.0.0.{2 + number}" for number in range(addresses)]
    shared = None
    if user_from == "shared":
        # The user's browser, which signed in from this address before.
        shared = Client(port, attacker_addresses[0])
        if shared.sign_in("demo", password) != 302:
            sys.exit("the user's first sign-in, before the attack, failed")
    answers: dict[int, int] = {}
    lock = threading.Lock()
    stopping = threading.Event()
    began = time.monotonic()
    threads_count = min(8, addresses)
    interval = threads_count / rate

    def attack(number: int) -> None:
        mine = attacker_addresses[number::threads_count]
        clients = [Client(port, address) for address in mine]
        guess = 0
        next_at = time.monotonic()
        while not stopping.is_set():
            client = clients[guess % len(clients)]
            guess += 1
            try:
                status = client.sign_in("demo", f"wrong guess {number} {guess}")
            except OSError:
                status = -1
            with lock:
                answers[status] = answers.get(status, 0) + 1
            next_at += interval
            stopping.wait(max(0.0, next_at - time.monotonic()))

    attackers = [threading.Thread(target=attack, args=(number,)) for number in range(threads_count)]
    for thread in attackers:
        thread.start()
    tries = []
    number = first_user_address
    while time.monotonic() - began < seconds:
        address = f"127.0.{1 + number // 250}.{number % 250 + 1}"
        number += 1
        start = time.monotonic()
        try:
            status = (shared or Client(port, address)).sign_in("demo", password)
        except OSError:
            status = -1
        tries.append((status, time.monotonic() - start))
        stopping.wait(max(0.0, USER_PERIOD - (time.monotonic() - start)))
    stopping.set()
    for thread in attackers:
        thread.join(150)
    elapsed = time.monotonic() - began
    return {"addresses": addresses, "user": user_from, "seconds": elapsed, "answers": answers, "tries": tries}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--addresses", default="1,50")
    parser.add_argument("--user", default="fresh,shared",
                        help="where the user signs in from: fresh addresses, or the attacker's (shared)")
    parser.add_argument("--rate", type=float, default=20, help="the attacker's attempts per second")
    parser.add_argument("--app-dir", type=Path, default=APP_DIR)
    options = parser.parse_args()
    password = "the demo user's own password"
    print("| attacker addresses | user's address | seconds | attempts | 403 (checked) | 429 (refused) | other "
          "| checked guesses/min | user tries | user signed in | user's slowest (ms) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    first = 1
    runs = [(int(addresses), user) for user in options.user.split(",") for addresses in options.addresses.split(",")]
    for addresses, user_from in runs:
        if user_from not in ("fresh", "shared"):
            parser.error(f"--user takes fresh and shared, not {user_from!r}")
        with tempfile.TemporaryDirectory(prefix="webapp-lockout-") as folder:
            port = free_port()
            process = start_server(port, Path(folder), options.app_dir.resolve(), password)
            try:
                result = run(port, addresses, user_from, options.seconds, options.rate, password, first)
            finally:
                stop(process)
        first += len(result["tries"])
        answers = result["answers"]
        checked, refused = answers.get(403, 0), answers.get(429, 0)
        other = sum(answers.values()) - checked - refused
        signed_in = sum(1 for status, _ in result["tries"] if status == 302)
        slowest = max((seconds for _, seconds in result["tries"]), default=0)
        print(f"| {addresses} | {user_from} | {result['seconds']:.0f} | {sum(answers.values())} | {checked} | {refused} | {other} "
              f"| {checked / result['seconds'] * 60:.1f} | {len(result['tries'])} | {signed_in} "
              f"| {slowest * 1000:.0f} |", flush=True)


if __name__ == "__main__":
    main()
