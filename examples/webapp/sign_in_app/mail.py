"""Senders of the password reset mail, chosen by a setting.

``outbox`` (the default) keeps each message in the database's outbox table,
which the demo mailbox page shows when it is turned on: it stands in for e-mail. An
``smtp://host:port``, ``smtp+starttls://user:password@host:587`` or
``smtps://user:password@host:465`` URL sends it with smtplib.
"""

from __future__ import annotations

import smtplib
import ssl
import urllib.parse
from dataclasses import dataclass
from email.message import EmailMessage
from typing import Protocol

import sqlalchemy as sa

from . import store
from .store import now

SUBJECT = "Reset your password"

# The messages that the outbox sender keeps.
outbox = sa.Table(
    "outbox",
    store.metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("sent_at", sa.DateTime(timezone=True), nullable=False),
    sa.Column("to_name", sa.String(200), nullable=False),
    sa.Column("to_address", sa.String(320)),
    sa.Column("subject", sa.String(200), nullable=False),
    sa.Column("body", sa.Text, nullable=False),
    sa.Column("link", sa.Text, nullable=False),
)


@dataclass
class ResetMail:
    to_name: str
    to_address: str | None
    link: str

    def body(self) -> str:
        return (f"Hello {self.to_name},\n\n"
                "someone asked to reset the password of your account. To choose a new one, open\n\n"
                f"{self.link}\n\n"
                "within the hour. If it was not you, ignore this message: your password stays as it is.\n")


class Sender(Protocol):
    def send(self, mail: ResetMail) -> None: ...


class OutboxSender:
    """Keeps every message in the outbox table."""

    def __init__(self, engine: sa.Engine):
        self.engine = engine

    def send(self, mail: ResetMail) -> None:
        with self.engine.begin() as connection:
            connection.execute(outbox.insert().values(
                sent_at=now(), to_name=mail.to_name, to_address=mail.to_address,
                subject=SUBJECT, body=mail.body(), link=mail.link))

    def messages(self, to: str | None = None, limit: int = 20) -> list[dict]:
        query = sa.select(outbox).order_by(outbox.c.id.desc()).limit(limit)
        if to:
            query = query.where(outbox.c.to_name == to)
        with self.engine.connect() as connection:
            return [dict(row) for row in connection.execute(query).mappings()]


class SmtpSender:
    """Sends every message through an SMTP server."""

    def __init__(self, url: str, sender: str, timeout: float = 10):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("smtp", "smtp+starttls", "smtps") or not parts.hostname:
            raise ValueError("the mail URL is outbox, smtp://host:port, smtp+starttls://... or smtps://...")
        self.scheme = parts.scheme
        self.host = parts.hostname
        self.port = parts.port or {"smtp": 25, "smtp+starttls": 587, "smtps": 465}[parts.scheme]
        self.user = urllib.parse.unquote(parts.username) if parts.username else None
        self.password = urllib.parse.unquote(parts.password) if parts.password else None
        self.sender = sender
        self.timeout = timeout

    def send(self, mail: ResetMail) -> None:
        if not mail.to_address:
            raise ValueError(f"user {mail.to_name!r} has no e-mail address")
        message = EmailMessage()
        message["From"] = self.sender
        message["To"] = mail.to_address
        message["Subject"] = SUBJECT
        message.set_content(mail.body())
        context = ssl.create_default_context()
        if self.scheme == "smtps":
            client = smtplib.SMTP_SSL(self.host, self.port, timeout=self.timeout, context=context)
        else:
            client = smtplib.SMTP(self.host, self.port, timeout=self.timeout)
        with client:
            if self.scheme == "smtp+starttls":
                client.starttls(context=context)
            if self.user:
                client.login(self.user, self.password or "")
            client.send_message(message)


def make_sender(url: str, engine: sa.Engine, sender: str) -> Sender:
    if url == "outbox":
        return OutboxSender(engine)
    return SmtpSender(url, sender)
