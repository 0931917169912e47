"""`make demo`: store the demo user, make the secrets, print how to sign in,
then become gunicorn serving the application on 127.0.0.1, where a proxy in
front (AUTHENTICATOR_DEMO_PROXIES) can only be on this machine, so the
loopback addresses are the proxy's. Run as
``python -m sign_in_app`` from the folder that holds the package."""

from __future__ import annotations

import os
import socket
import sys

from . import DEMO_USER, _print, setup_users, user_class
from .config import APP_DIR, Settings, instance_secrets, make_instance_folder


def port_is_free(port: int) -> bool:
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def main() -> None:
    try:
        settings = Settings.read(os.environ)
    except ValueError as error:
        sys.exit(f"sign-in demo: {error}")
    if not port_is_free(settings.port):
        sys.exit(f"sign-in demo: port {settings.port} on 127.0.0.1 is in use; "
                 "choose another with AUTHENTICATOR_DEMO_PORT=...")
    make_instance_folder(settings)
    instance_secrets(settings, _print)
    Users = user_class(settings)
    password, loaded = setup_users(settings, Users)
    Users.engine.dispose()

    url = settings.base_url + "/"
    print(f"\nSign-in demo: {url}", flush=True)
    if password is not None:
        print(f"  user name: {DEMO_USER}\n  password:  {password}", flush=True)
    else:
        print(f"  users from {settings.htpasswd}: {loaded}\n"
              "  (a password reset changes the database, not the file)", flush=True)
    if settings.mailbox and settings.mail == "outbox":
        print(f"  demo mailbox (stands in for e-mail): {url}mailbox", flush=True)
    print(f"  {settings.workers} gunicorn workers, database {settings.database_url.split('://')[0]}\n"
          "Press Ctrl-C to stop.\n", flush=True)
    os.chdir(APP_DIR)
    os.execv(sys.executable, [sys.executable, "-m", "gunicorn", "-c", str(APP_DIR / "gunicorn.conf.py"),
                              "--bind", f"127.0.0.1:{settings.port}", "--workers", str(settings.workers),
                              "--forwarded-allow-ips", "127.0.0.1,::1"])


if __name__ == "__main__":
    main()
