"""auditwheel, run as on a musl system: musl_auditwheel.py MUSL-VERSION ARGUMENT...

auditwheel takes the musllinux policy from the musl of the machine it runs on, and on glibc offers
none. The wheels are cross-built on glibc: this tells it the musl they are built against (Debian's
version, such as 1.2.3-1) and runs it with the ARGUMENTs (`repair --plat auto ...`, `show ...`).
"""

import re
import sys
from pathlib import Path

from auditwheel import libc
from auditwheel.main import main

found = re.match(r"(\d+)\.(\d+)\.\d+", sys.argv[1])
if not found:
    sys.exit(f"musl_auditwheel.py: {sys.argv[1]!r} is not a musl version")
version = libc.LibcVersion(int(found.group(1)), int(found.group(2)))
libc.Libc.detect = staticmethod(lambda: libc.Libc.MUSL)
libc._find_musl_libc = lambda: Path("/lib/libc.musl.so.1")
libc._get_musl_version = lambda _loader: version
sys.argv[0:2] = ["auditwheel"]
sys.exit(main())
