#!/usr/bin/env python3
"""Reads one message the test SMTP server stored and prints its structure as JSON, decoded by
Python's own email parser: the envelope, the headers as a reader sees them, and each leaf part's
type, charset, disposition, file name and body bytes (decoded, as UTF-8 text)."""
import email
import email.header
import email.policy
import json
import sys

raw = open(sys.argv[1], "rb").read()
envelope, _, message = raw.partition(b"\n")
msg = email.message_from_bytes(message, policy=email.policy.default)


def walk(part):
    if part.is_multipart():
        return {"type": part.get_content_type(), "parts": [walk(p) for p in part.iter_parts()]}
    return {
        "type": part.get_content_type(),
        "charset": part.get_content_charset(),
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
        "body": part.get_payload(decode=True).decode("utf-8"),
    }


print(json.dumps({
    "envelope": envelope.decode(),
    "from": str(msg["From"]),
    "to": [str(a) for a in msg.get_all("To", [])],
    "cc": [str(a) for a in msg.get_all("Cc", [])],
    "subject": str(msg["Subject"]),
    "defects": [type(d).__name__ for d in msg.defects],
    "body": walk(msg),
}, ensure_ascii=False))
