"""Keeps tokens out of the logs: callback and reset links carry them in their
query, and whoever reads a log must not be able to follow them."""

from __future__ import annotations

import logging
import re
import urllib.parse

# A query parameter, as a request line or a URL in a message writes it. Its
# name and value are read percent-decoded, as the application reads them:
# "%74oken=..." is the token parameter too.
_PARAMETER = re.compile(r"(?P<name>[^\s\"'&?;=/]+)=(?P<value>[^&\s\"']*)")
# A JSON Web Token: three base-64url parts, the first a JSON object ("eyJ").
_JWT = re.compile(r"eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+")


def _mask_parameter(match: re.Match) -> str:
    name = urllib.parse.unquote_plus(match["name"], errors="replace")
    value = urllib.parse.unquote_plus(match["value"], errors="replace")
    if name.strip().lower() == "token":
        return match["name"] + "=[masked]"
    if _JWT.search(value):
        return match["name"] + "=[token]"
    return match[0]


def mask_tokens(text: str) -> str:
    """``text`` with every token parameter and every token masked."""
    return _JWT.sub("[token]", _PARAMETER.sub(_mask_parameter, text))


class TokenMaskFilter(logging.Filter):
    """Masks tokens in every record it lets pass: the message with its
    arguments, and the traceback of an exception."""

    _formatter = logging.Formatter()

    def filter(self, record: logging.LogRecord) -> bool:
        message = record.getMessage()
        if record.exc_info:
            message += "\n" + self._formatter.formatException(record.exc_info)
            record.exc_info = None
            record.exc_text = None
        record.msg = mask_tokens(message)
        record.args = None
        return True


def mask_logger(logger: logging.Logger) -> None:
    """Put the mask on ``logger`` (once)."""
    if not any(isinstance(f, TokenMaskFilter) for f in logger.filters):
        logger.addFilter(TokenMaskFilter())
