"""Loaded by the application's processes in the end-to-end tests (the tests
put this folder on their PYTHONPATH): when WEBAPP_TEST_BCRYPT_TRACE names a
file, every bcrypt check appends a line to it with the process id and the
cost of the hash checked, so that a test can see which checks a request ran."""

import os

_trace = os.environ.get("WEBAPP_TEST_BCRYPT_TRACE")
if _trace:
    import bcrypt

    _checkpw = bcrypt.checkpw

    def checkpw(password, hashed):
        with open(_trace, "a", encoding="ascii") as out:
            out.write(f"{os.getpid()} checkpw cost={bytes(hashed)[4:6].decode('ascii')}\n")
        return _checkpw(password, hashed)

    bcrypt.checkpw = checkpw
