"""Pages and refusals, and the answers to requests that no view serves."""

from __future__ import annotations

from flask import Flask, render_template
from flask_wtf.csrf import CSRFError
from werkzeug.exceptions import BadRequest, RequestEntityTooLarge, SecurityError


def page(template: str, status: int = 200, **context):
    return render_template(template, **context), status


def refused(message: str, status: int = 403):
    return page("refused.html", status, message=message)


def init_app(app: Flask, base_url: str) -> None:
    # Refused before routing, for a Host that is not ours: no page with
    # links, which would be made from that Host; the configured address is
    # named instead (http://localhost:8000 for the demo's 127.0.0.1).
    wrong_host = (f"Bad request: this site does not answer to that address. Open {base_url}/ instead.\n",
                  400, {"Content-Type": "text/plain; charset=utf-8"})

    @app.errorhandler(CSRFError)
    def csrf_refused(error):
        return refused("The form was too old or did not come from this site. Please try again.", 400)

    @app.errorhandler(BadRequest)
    def bad_request(error):
        if isinstance(error, SecurityError):
            return wrong_host
        return refused("The request was not understood.", 400)

    @app.errorhandler(RequestEntityTooLarge)
    def too_large(error):
        return refused("The request is too large.", 413)

    @app.errorhandler(404)
    def not_found(error):
        return refused("There is no such page.", 404)

    @app.errorhandler(405)
    def not_allowed(error):
        return refused("That is not allowed here.", 405)
