"""Reset mail through SMTP, to a local SMTP sink (aiosmtpd) that the test
starts on 127.0.0.1."""

from __future__ import annotations

import email
import email.policy

import pytest
from aiosmtpd.controller import Controller

from conftest import BASE_URL, NEW_PASSWORD, free_port, users_of, wait_for
from test_host_duties import post_form, set_new_password, sign_in


class Sink:
    """Keeps every message it is given."""

    def __init__(self):
        self.messages: list[email.message.EmailMessage] = []
        self.envelopes = []

    async def handle_DATA(self, server, session, envelope):
        self.envelopes.append((envelope.mail_from, list(envelope.rcpt_tos)))
        self.messages.append(email.message_from_bytes(envelope.content, policy=email.policy.default))
        return "250 OK"


@pytest.fixture
def smtp():
    sink = Sink()
    controller = Controller(sink, hostname="127.0.0.1", port=free_port())
    controller.start()
    sink.url = f"smtp://127.0.0.1:{controller.port}"
    yield sink
    controller.stop()


def test_reset_mail_goes_through_smtp_with_a_working_link(make_app, smtp):
    client = make_app(MAIL=smtp.url, MAIL_FROM="Sign-in <no-reply@example.org>").test_client()
    response = post_form(client, "/reset", username="demo")
    assert "Check your mailbox" in response.text
    assert wait_for(lambda: smtp.messages)
    assert smtp.envelopes == [("no-reply@example.org", ["demo@example.org"])]
    message = smtp.messages[0]
    assert (message["To"], message["Subject"]) == ("demo@example.org", "Reset your password")
    body = message.get_content()
    link = next(word for word in body.split() if word.startswith("http"))
    assert link.startswith(BASE_URL + "/reset/new?token=")
    # The demo mailbox says where mail goes.
    assert "by SMTP" in client.get("/mailbox").text
    assert "Password changed" in set_new_password(client, link).text
    assert sign_in(client, password=NEW_PASSWORD).status_code == 302


def test_user_without_address_gets_no_mail_and_the_same_page(make_app, smtp, caplog):
    client = make_app(MAIL=smtp.url).test_client()
    users_of(client.application).add("noaddress", "some password")
    with caplog.at_level("INFO", logger="sign_in_app"):
        known = post_form(client, "/reset", username="demo")
        without = post_form(client, "/reset", username="noaddress")
    assert without.text == known.text
    assert wait_for(lambda: len(smtp.messages) == 1)
    assert "reset mail for 'noaddress' not sent" in caplog.text and "no e-mail address" in caplog.text
    assert "eyJ" not in caplog.text


def test_mail_server_down_keeps_the_page_and_the_token_out_of_the_log(make_app, caplog):
    client = make_app(MAIL=f"smtp://127.0.0.1:{free_port()}").test_client()
    with caplog.at_level("INFO", logger="sign_in_app"):
        response = post_form(client, "/reset", username="demo")
    assert response.status_code == 200 and "Check your mailbox" in response.text
    assert "reset mail for 'demo' not sent" in caplog.text and "ConnectionRefusedError" in caplog.text
    assert "eyJ" not in caplog.text


@pytest.mark.parametrize("url", ["smtp://", "http://mail.example", "outbox2"])
def test_bad_mail_setting_is_refused(make_app, url):
    with pytest.raises(ValueError, match="mail URL"):
        make_app(MAIL=url)
