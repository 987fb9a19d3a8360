"""The MQTT password: from a file or the environment, never the command line, never logged."""

from __future__ import annotations

import os

PASSWORD_VARIABLE = "CREADER_MQTT_PASSWORD"
PASSWORD_FILE_VARIABLE = "CREADER_MQTT_PASSWORD_FILE"


def read_password_file(path: str) -> str:
    """The first line of ``path``, without its line end; ``ValueError`` naming the file (not its content)."""
    try:
        with open(path, encoding="utf-8") as file:
            return file.readline().rstrip("\r\n")
    except OSError as error:
        raise ValueError(f"{path}: {error.strerror or error}") from None


def mqtt_password_from_environment() -> str | None:
    """``CREADER_MQTT_PASSWORD``, else the file ``CREADER_MQTT_PASSWORD_FILE`` names, else None."""
    password = os.environ.get(PASSWORD_VARIABLE)
    if password is not None:
        return password
    path = os.environ.get(PASSWORD_FILE_VARIABLE)
    return read_password_file(path) if path else None
