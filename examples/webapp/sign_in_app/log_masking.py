"""Keeps tokens out of the logs: callback and reset links carry them in their
query, and whoever reads a log must not be able to follow them."""

from __future__ import annotations

import logging
import re

_TOKEN_PARAMETER = re.compile(r"(token=)[^&\s\"']+")
# A JSON Web Token: three base-64url parts, the first a JSON object ("eyJ").
_JWT = re.compile(r"eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+")


def mask_tokens(text: str) -> str:
    """``text`` with every token parameter and every token masked."""
    return _JWT.sub("[token]", _TOKEN_PARAMETER.sub(r"\1[masked]", text))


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
