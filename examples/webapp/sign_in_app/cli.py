"""The application's commands: `flask --app sign_in_app add-user NAME` and
`set-password NAME`."""

from __future__ import annotations

import click
from flask import Flask

from .services import Services


def init_app(app: Flask, found: Services) -> None:
    @app.cli.command("add-user")
    @click.argument("name")
    @click.option("--email")
    @click.option("--display-name")
    @click.password_option()
    def add_user(name, email, display_name, password):
        """Add a user to the database."""
        found.users.add(name, password, email=email, display_name=display_name)
        click.echo(f"added {name}")

    @app.cli.command("set-password")
    @click.argument("name")
    @click.password_option()
    def set_password(name, password):
        """Give a user a new password (this ends the user's sessions)."""
        found.users.set_password(name, password)
        click.echo(f"password of {name} changed")
