"""The nginx site of nginx.conf beside this file, rendered as the deployment's
`envsubst` line renders it, and a main configuration that runs it from a
folder of its own (pid file, logs, temporary files): for running the proxy
on one machine without touching /etc/nginx (the load bench, the proxy tests).
"""

from __future__ import annotations

import re
from pathlib import Path

TEMPLATE = Path(__file__).resolve().parent / "nginx.conf"
PLACEHOLDER = re.compile(r"\$\{(SIGNIN_[A-Z_]+)\}")

MAIN = """\
pid {folder}/nginx.pid;
error_log {folder}/error.log {error_level};
worker_processes {workers};
events {{ worker_connections {connections}; }}
http {{
    client_body_temp_path {folder}/client_body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    include {folder}/sign-in.conf;
}}
"""


def render(template: str, values: dict[str, str]) -> str:
    """``template`` with every ${SIGNIN_...} replaced, as envsubst would with
    those names; a name without a value is an error (ValueError)."""
    missing = sorted(set(PLACEHOLDER.findall(template)) - set(values))
    if missing:
        raise ValueError(f"no value for {missing}")
    return PLACEHOLDER.sub(lambda match: values[match.group(1)], template)


def write_configuration(folder: Path, values: dict[str, str], *, workers: int, connections: int,
                        error_level: str) -> Path:
    """Writes the rendered site (sign-in.conf) and the main configuration
    that includes it into ``folder``; answers the main configuration's path
    (nginx's -c, with -p ``folder``)."""
    (folder / "sign-in.conf").write_text(render(TEMPLATE.read_text(), values))
    main = folder / "nginx.conf"
    main.write_text(MAIN.format(folder=folder, workers=workers, connections=connections, error_level=error_level))
    return main
