# Prints, for each message file named on the command line, one record: the
# path, the decoded sender and subject and the date as RFC 3339 text (the raw
# value when it is no date), as Python's email package reads them, separated
# by \x1f and ended by \x1e (UTF-8). The mail header tests compare their own
# parser with these records.
import datetime
import email
import email.policy
import email.utils
import sys


def first(msg, name):
    for key, value in msg._headers:
        if key.lower() == name:
            raw = value.encode("ascii", "surrogateescape").decode("utf-8", "replace")
            return "".join(raw.splitlines()).strip()
    return ""


def decoded(value):
    if not value:
        return ""
    return str(email.policy.default.header_factory("subject", value)).strip()


def date(value):
    if not value:
        return ""
    try:
        d = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError, IndexError):
        return value
    if d is None:
        return value
    if d.tzinfo is None or d.utcoffset() == datetime.timedelta(0):
        return d.replace(tzinfo=None).isoformat() + "Z"
    return d.isoformat()


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.compat32)
    fields = [path, decoded(first(msg, "from")), decoded(first(msg, "subject")), date(first(msg, "date"))]
    sys.stdout.buffer.write(("\x1f".join(fields) + "\x1e").encode("utf-8", "surrogateescape"))
