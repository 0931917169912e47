"""gunicorn's settings for the sign-in application, for `make demo` and as a
start for production: run `gunicorn -c gunicorn.conf.py` in this folder (or
give the path). The command line overrides any of them (--bind, --workers).
The application's own settings are environment variables; see
sign_in_app.py."""

import os
import sys

from gunicorn.glogging import Logger

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from log_masking import mask_logger  # noqa: E402

wsgi_app = "sign_in_app:create_app()"
chdir = os.path.dirname(os.path.abspath(__file__))
bind = "127.0.0.1:" + os.environ.get("AUTHENTICATOR_DEMO_PORT", "8000")
workers = int(os.environ.get("AUTHENTICATOR_DEMO_WORKERS", "4"))
# Sync workers: one request at a time each, which is what bcrypt's cost is
# sized for; put a proxy (nginx) in front for slow clients and HTTPS.
worker_class = "sync"
timeout = 30
# No runtime control socket: nothing but the signals manages these servers.
control_socket_disable = True
# Headers that proxies set (X-Forwarded-Proto and the like) are believed
# only by the application, and only with AUTHENTICATOR_DEMO_PROXIES set:
# gunicorn itself believes none, from any address.
forwarded_allow_ips = ""
accesslog = "-"
errorlog = "-"
# No referrer (the app tells browsers to send none) and no user agent; the
# process id shows which worker answered.
access_log_format = '%(h)s [%(p)s] "%(r)s" %(s)s %(b)s %(M)sms'


class TokenMaskingLogger(Logger):
    """gunicorn's logger, with tokens masked in the access and error logs."""

    def setup(self, cfg):
        super().setup(cfg)
        mask_logger(self.access_log)
        mask_logger(self.error_log)


logger_class = TokenMaskingLogger
