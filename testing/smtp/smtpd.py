#!/usr/bin/python3
"""A recording SMTP server for the mailer tests (aiosmtpd, loopback only).

Prints "PORT <n>" once it listens on a free port of --host, then serves
until it is terminated. It writes into --out:

  transcript.txt   every line the client sent outside DATA, as
                   "<connection> <plain|tls> <line>" (AUTH arguments shown
                   as given, since the test checks what went out);
  message-<n>.json for every accepted message: envelope, MAIL and RCPT
                   options, whether TLS was on, the login, and the DATA
                   exactly as it came over the wire (before un-stuffing,
                   final dot line included) in Base64.

Modes: plain (no TLS offered), starttls (STARTTLS required before MAIL and
AUTH), tls (TLS from the first byte).
"""

import argparse
import asyncio
import base64
import itertools
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

_conn_ids = itertools.count(1)
_msg_ids = itertools.count(1)


class RecordingSMTP(SMTP):
    """Records every line read from the client."""

    def __init__(self, handler, out_dir, **kwargs):
        super().__init__(handler, **kwargs)
        self._out_dir = out_dir
        self._conn_id = next(_conn_ids)
        self._in_data = False
        self.raw_data = bytearray()

    def _client_connected_cb(self, reader, writer):
        original = reader.readuntil

        async def recording_readuntil(separator=b"\n"):
            line = await original(separator)
            if self._in_data:
                self.raw_data += line
            else:
                state = "tls" if self.uses_tls() else "plain"
                text = line.rstrip(b"\r\n").decode("utf-8", "backslashreplace")
                with open(os.path.join(self._out_dir, "transcript.txt"), "a", encoding="utf-8") as f:
                    f.write(f"{self._conn_id} {state} {text}\n")
            return line

        reader.readuntil = recording_readuntil
        return super()._client_connected_cb(reader, writer)

    def uses_tls(self):
        return self.transport is not None and self.transport.get_extra_info("ssl_object") is not None

    async def smtp_DATA(self, arg):
        self.raw_data = bytearray()
        self._in_data = True
        try:
            await super().smtp_DATA(arg)
        finally:
            self._in_data = False


class Handler:
    def __init__(self, out_dir):
        self.out_dir = out_dir

    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data.login if isinstance(session.auth_data, LoginPassword) else None
        record = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "rcpt_options": envelope.rcpt_options,
            "tls": server.uses_tls(),
            "login": login.decode("utf-8") if login is not None else "",
            "raw_data_b64": base64.b64encode(bytes(server.raw_data)).decode("ascii"),
        }
        path = os.path.join(self.out_dir, f"message-{next(_msg_ids)}.json")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"


def make_authenticator(user, password):
    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (
            isinstance(auth_data, LoginPassword)
            and auth_data.login == user.encode("utf-8")
            and auth_data.password == password.encode("utf-8")
        )
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    return authenticator


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--out", required=True)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--smtputf8", action="store_true")
    # Offer AUTH without TLS (to see that the client still refuses it).
    p.add_argument("--auth-without-tls", action="store_true")
    a = p.parse_args()

    tls_ctx = None
    if a.mode != "plain":
        tls_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_ctx.load_cert_chain(a.cert, a.key)

    kwargs = dict(
        hostname="smtp.test",
        enable_SMTPUTF8=a.smtputf8,
        auth_require_tls=not a.auth_without_tls,
        authenticator=make_authenticator(a.user, a.password) if a.user else None,
    )
    if a.mode == "starttls":
        kwargs.update(tls_context=tls_ctx, require_starttls=True)

    handler = Handler(a.out)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(
            lambda: RecordingSMTP(handler, a.out, loop=loop, **kwargs),
            host=a.host,
            port=0,
            ssl=tls_ctx if a.mode == "tls" else None,
        )
    )
    port = server.sockets[0].getsockname()[1]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print(f"PORT {port}", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
