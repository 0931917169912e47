"""gunicorn's settings for the sign-in application, for `make demo` and as a
start for production: run `gunicorn -c gunicorn.conf.py` in this folder (or
give the path; the application is 'sign_in_app:create_app()'). The command
line overrides any of them (--bind, --workers). The application's own
settings are environment variables; see sign_in_app/config.py."""

import os

wsgi_app = "sign_in_app:create_app()"
# gunicorn changes to this folder and imports the package from it.
chdir = os.path.dirname(os.path.abspath(__file__))
bind = "127.0.0.1:" + os.environ.get("AUTHENTICATOR_DEMO_PORT", "8000")
# A Unix socket (--bind unix:PATH) is made srwxrwx---: gunicorn's user and
# group (nginx's, in production) may connect, no one else.
umask = 0o007
workers = int(os.environ.get("AUTHENTICATOR_DEMO_WORKERS", "4"))
# gunicorn's sync worker, whose own error answers (400, 414, 431) carry the
# security headers too: one request at a time each, which is what bcrypt's
# cost is sized for; put a proxy (nginx) in front for slow clients and HTTPS.
worker_class = "sign_in_app.gunicorn_worker.SyncWorker"
timeout = 30
# No runtime control socket: nothing but the signals manages these servers.
control_socket_disable = True
# The peers that are the proxy: the application believes X-Forwarded-For,
# -Proto and -Host (with AUTHENTICATOR_DEMO_PROXIES set) from these alone and
# from a Unix socket's peer (sign_in_app/forwarding.py). None over TCP unless
# named: --forwarded-allow-ips with nginx's address, when it is on another
# machine. gunicorn itself takes the scheme from no header.
forwarded_allow_ips = ""
secure_scheme_headers = {}
accesslog = "-"
errorlog = "-"
# No referrer and no user agent; the process id shows which worker answered.
access_log_format = '%(h)s [%(p)s] "%(r)s" %(s)s %(b)s %(M)sms'
# Tokens masked in the access and error logs.
logger_class = "sign_in_app.gunicorn_worker.TokenMaskingLogger"
