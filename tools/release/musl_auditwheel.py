"""auditwheel, run as on a musl system: musl_auditwheel.py MUSL-VERSION ARGUMENT...

auditwheel takes the musllinux policy from the machine it runs on: the
version of the musl whose /lib/libc.musl-ARCH.so.1 it finds (as Alpine has
it), and none at all on a glibc machine, where it offers only the manylinux
policies and tags a musl wheel for the oldest musl it knows of. The wheels
are cross-built on glibc, so this tells it the musl they are built against
(MUSL-VERSION, such as Debian's 1.2.3-1, tools/release/zig-toolchain.sh),
and then runs it with the ARGUMENTs (`repair --plat musllinux_1_2_x86_64 ...`,
`show ...`), which it checks against that policy as it checks any wheel.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

from auditwheel import libc
from auditwheel.main import main


def musl_version(text: str) -> libc.LibcVersion:
    """The major and minor version of a Debian version such as 1.2.3-1."""
    found = re.match(r"(\d+)\.(\d+)\.\d+", text)
    if not found:
        raise SystemExit(f"musl_auditwheel.py: {text!r} is not a musl version")
    return libc.LibcVersion(int(found.group(1)), int(found.group(2)))


if __name__ == "__main__":
    version = musl_version(sys.argv.pop(1))
    libc.Libc.detect = staticmethod(lambda: libc.Libc.MUSL)
    libc._find_musl_libc = lambda: Path("/lib/libc.musl.so.1")
    libc._get_musl_version = lambda _loader: version
    sys.argv[0] = "auditwheel"
    sys.exit(main())
