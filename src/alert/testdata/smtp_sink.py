#!/usr/bin/python3
"""Loopback SMTP server for the alert delivery tests (Debian's aiosmtpd).

smtp_sink.py DIR CERT KEY: listens on 127.0.0.1 at a free port with STARTTLS
required, writes the port to DIR/port once it accepts, and each message it
receives to DIR/NNN.eml (envelope sender and recipients on the first two
lines). Runs until killed.
"""
import os
import socket
import ssl
import sys
import time

from aiosmtpd.controller import Controller

out, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]


class Sink:
    count = 0

    async def handle_DATA(self, server, session, envelope):
        Sink.count += 1
        path = os.path.join(out, "%03d.eml" % Sink.count)
        with open(path + ".tmp", "wb") as f:
            f.write(("from %s\nto %s\n" % (envelope.mail_from, ",".join(envelope.rcpt_tos))).encode())
            f.write(envelope.original_content or envelope.content)
        os.rename(path + ".tmp", path)
        return "250 OK"


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
controller = Controller(Sink(), hostname="127.0.0.1", port=port, tls_context=ctx,
                        require_starttls=True)
controller.start()
with open(os.path.join(out, "port.tmp"), "w") as f:
    f.write(str(port))
os.rename(os.path.join(out, "port.tmp"), os.path.join(out, "port"))
while True:
    time.sleep(3600)
