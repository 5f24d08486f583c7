#!/usr/bin/env python3
"""A small SMTP submission server on 127.0.0.1 for the mail tests.

    smtp_server.py --cert C --key K --out DIR [--port N] [--implicit-tls] [--no-starttls]
                   [--greeting CODE] [--auth CODE] [--mail CODE] [--rcpt CODE] [--stall-after STAGE]

Prints the port it listens on, then serves one connection at a time until killed. Each accepted
message is written to DIR as msg-<n>.eml with an envelope line "FROM\\tRCPT,RCPT" first; every
command received goes to DIR/commands.log (AUTH arguments are recorded, so tests can check that
the password travelled only inside the session).
"""
import argparse
import base64
import os
import socket
import ssl
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--implicit-tls", action="store_true")
    p.add_argument("--no-starttls", action="store_true")
    p.add_argument("--greeting", default="220")
    p.add_argument("--auth", default="235")
    p.add_argument("--mail", default="250")
    p.add_argument("--rcpt", default="250")
    p.add_argument("--stall-after", default="")
    a = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", a.port))
    srv.listen(8)
    print(srv.getsockname()[1], flush=True)
    count = 0
    while True:
        conn, _ = srv.accept()
        conn.settimeout(60)
        try:
            count = serve(conn, ctx, a, count)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


def serve(conn, ctx, a, count):
    log = open(os.path.join(a.out, "commands.log"), "a")
    if a.implicit_tls:
        conn = ctx.wrap_socket(conn, server_side=True)
    f = conn.makefile("rwb")

    def send(line):
        f.write(line.encode() + b"\r\n")
        f.flush()

    def stall(stage):
        if a.stall_after == stage:
            time.sleep(3600)

    stall("connect")
    if a.greeting != "220":
        send(a.greeting + " service not available")
        return count
    send("220 test.invalid ESMTP ready")
    tls = a.implicit_tls
    mail_from, rcpts = None, []
    while True:
        raw = f.readline()
        if not raw:
            return count
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        log.write(line + "\n")
        log.flush()
        verb = line.split(" ", 1)[0].upper()
        if verb in ("EHLO", "HELO"):
            caps = ["250-test.invalid"]
            if not tls and not a.no_starttls:
                caps.append("250-STARTTLS")
            caps.append("250-AUTH PLAIN LOGIN")
            caps.append("250 8BITMIME")
            for c in caps:
                f.write(c.encode() + b"\r\n")
            f.flush()
        elif verb == "STARTTLS" and not tls and not a.no_starttls:
            send("220 go ahead")
            conn = ctx.wrap_socket(conn, server_side=True)
            f = conn.makefile("rwb")
            tls = True
        elif verb == "AUTH":
            parts = line.split(" ")
            if len(parts) == 2 and parts[1].upper() == "PLAIN":
                send("334 ")
                f.readline()
            elif len(parts) >= 2 and parts[1].upper() == "LOGIN":
                send("334 VXNlcm5hbWU6")
                f.readline()
                send("334 UGFzc3dvcmQ6")
                f.readline()
            stall("auth")
            send(a.auth + (" ok" if a.auth.startswith("2") else " authentication failed"))
        elif verb == "MAIL":
            mail_from = line[line.find("<") + 1:line.rfind(">")]
            rcpts = []
            send(a.mail + " sender")
        elif verb == "RCPT":
            rcpts.append(line[line.find("<") + 1:line.rfind(">")])
            send(a.rcpt + " recipient")
        elif verb == "DATA":
            stall("data")
            send("354 end with .")
            body = []
            while True:
                l = f.readline()
                if l in (b".\r\n", b".\n", b""):
                    break
                if l.startswith(b".."):
                    l = l[1:]
                body.append(l)
            count += 1
            with open(os.path.join(a.out, "msg-%d.eml" % count), "wb") as out:
                out.write((mail_from + "\t" + ",".join(rcpts) + "\n").encode())
                out.write(b"".join(body))
            send("250 queued")
        elif verb == "NOOP":
            send("250 ok")
        elif verb == "QUIT":
            send("221 bye")
            return count
        else:
            send("502 unknown")


if __name__ == "__main__":
    sys.exit(main())
