"""The captured replies under standin/replies/ held against a real site: each capture NAME.http has
beside it NAME.request, the request that produced it, and the suite sends that request again to a site
of the capture's version, with its debugging as the capture's, and compares the reply's status,
Content-Type and body with the capture's (ids, addresses, timings and the account's names aside).

A record is lines of "key: value" ("#" starts a comment):
  version, debugging (on/off), method (POST/GET), scheme (https, or http for the plain port), host
  (127.0.0.1, or localhost for another host name than the wwwroot's), path
  form:     one field of the form a line, its value query-encoded as sent; placeholders: <token> (the
            working token), <token-nocap>, <token-ip>, <token-expired>, <token-unauthorised>,
            <token-other>, <wrong-token> (never issued), <password> (one the policy takes), <user> (a
            new user name), <n> (the number of a call among those sent at once)
  before:   the fields of a form sent first (an account made, so that the request finds it taken)
  follow:   the redirects are followed, the form sent again to each Location
  needs:    what the site must be in, which a case of the suite makes: "switch NAME=VALUE" (a setting
            of the whole site), "race" (the form sent 20 times at once), "expired token, first use",
            "expired token, used again", "profile field costcentre"
  captured-as: <user>=NAME, the user name the capture's body names
The replies of a GET go into the web server's log with its query: a GET's token and password are
replaced by values the site never issued, and every token and password, in the capture and in the
reply alike, reads as <token> and <password>.
"""

import concurrent.futures
import itertools
import os
import re
import secrets
import urllib.parse

import wire

HERE = os.path.dirname(os.path.abspath(__file__))
REPLIES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "standin", "replies")
TOKENS = {"<token>": "good", "<token-nocap>": "nocap", "<token-ip>": "ip", "<token-expired>": "expired",
          "<token-unauthorised>": "unauthorised", "<token-other>": "other", "<wrong-token>": "bogus"}
RACERS = 20  # calls sent at once for one user name
RACE_ROUNDS = 5  # rounds of them before the race counts as never met


class Capture:
    def __init__(self, path):
        self.path = path
        self.name = os.path.relpath(path, REPLIES)
        self.record = path[:-len(".http")] + ".request"
        self.form, self.before, self.values = [], [], {}
        if os.path.exists(self.record):
            with open(self.record, encoding="utf-8") as f:
                for line in f:
                    line = line.rstrip("\n")
                    if not line or line.startswith("#") or ": " not in line:
                        continue
                    key, value = line.split(": ", 1)
                    if key in ("form", "before"):
                        getattr(self, key).append(value)
                    else:
                        self.values[key] = value
        self.version = self.values.get("version")
        self.debug = self.values.get("debugging") == "on"
        self.needs = self.values.get("needs", "")
        captured = self.values.get("captured-as", "")
        self.captured_user = captured.split("=", 1)[1] if captured.startswith("<user>=") else None
        self.status, self.content_type, self.body = last_reply(path)

    @property
    def recorded(self):
        return bool(self.version and self.form and self.values.get("method") and self.values.get("path"))


def last_reply(path):
    """Status, Content-Type and body of the last reply a capture holds (a followed redirect holds each)."""
    with open(path, "rb") as f:
        raw = f.read()
    head, _, body = raw.rpartition(b"\r\n\r\n")
    head = head[head.rfind(b"HTTP/1.1 "):] if b"HTTP/1.1 " in head else head
    lines = head.decode("latin-1").split("\r\n")
    content_type = next((line.split(": ", 1)[1] for line in lines[1:] if line.lower().startswith("content-type: ")),
                        None)
    return int(lines[0].split(" ")[1]), content_type, body


def all_captures():
    """Every captured reply of a real site under standin/replies/, the made-up cases/ aside."""
    found = []
    for root, dirs, files in os.walk(REPLIES):
        dirs[:] = sorted(d for d in dirs if not (root == REPLIES and d == "cases"))
        found += [Capture(os.path.join(root, name)) for name in sorted(files) if name.endswith(".http")]
    return found


def folder_version(capture):
    """The version a capture's folder stands for: moodle-5.0/ holds 5.0's, the rest 4.5's."""
    return "5.0" if capture.name.startswith("moodle-5.0" + os.sep) else "4.5"


def fill(fields, values):
    """A form's fields joined, each placeholder replaced by its query-encoded value."""
    text = "&".join(fields)
    for placeholder, value in values.items():
        text = text.replace(placeholder, value)
    return text


class Replayer:
    """Sends the captures' requests to one site: `tokens` and `password` are the site's, `prefix` starts
    every user name it makes."""

    def __init__(self, site, tokens, password, prefix):
        self.site, self.tokens, self.password, self.prefix = site, tokens, password, prefix
        self.counter = itertools.count(1)

    def values(self, capture, user, get=False):
        values = {p: urllib.parse.quote_plus(self.tokens[key]) for p, key in TOKENS.items()}
        values["<password>"] = urllib.parse.quote_plus(self.password)
        if get:  # never issued, never in use: the query is logged
            values.update({p: secrets.token_hex(16) for p in TOKENS})
            values["<password>"] = "Never!" + secrets.token_hex(6) + "Aa1"
        values["<user>"] = user
        return values

    def masks(self, values):
        """What reads as <token> and <password> in a reply to a request made with `values`."""
        tokens = [urllib.parse.unquote_plus(v) for k, v in values.items() if k in TOKENS]
        return {"<token>": tokens + list(self.tokens.values()),
                "<password>": [urllib.parse.unquote_plus(values["<password>"]), self.password]}

    def url(self, capture):
        v = capture.values
        port = self.site.https_port if v.get("scheme", "https") == "https" else self.site.http_port
        return f"{v.get('scheme', 'https')}://127.0.0.1:{port}{v['path']}", f"{v.get('host', '127.0.0.1')}:{port}"

    def send(self, capture, values):
        url, host = self.url(capture)
        method = capture.values.get("method", "POST")
        body = fill(capture.form, values)
        reply = wire.post(url, body, self.site.ca, host=host, method=method)
        hops = 0
        while "follow" in capture.values and reply.status in (301, 302, 303, 307, 308) and hops < 5:
            target = urllib.parse.urlsplit(reply.header("Location") or "")
            if target.hostname != "127.0.0.1":
                break
            reply = wire.post(f"{target.scheme}://127.0.0.1:{target.port}{target.path}", body, self.site.ca,
                              host=target.netloc, method=method)
            hops += 1
        return reply

    def new_user(self):
        return f"{self.prefix}{next(self.counter)}"

    def replay(self, capture):
        """The site's reply to the capture's request, the user name it was sent for and what reads as a
        secret in it."""
        user = self.new_user()
        values = self.values(capture, user, get=capture.values.get("method") == "GET")
        if capture.before:
            url, host = self.url(capture)
            wire.post(url, fill(capture.before, values), self.site.ca, host=host)
        if capture.needs == "race":
            reply, values = self.race(capture, values)
        else:
            reply = self.send(capture, values)
        return reply, values["<user>"], self.masks(values)

    def race(self, capture, values):
        """The form sent RACERS times at once for one user name, until two of them meet in the database:
        the reply of the call that lost there, or the last reply when they never met. A new round takes
        a new user name, which is what its reply names."""
        reply = None
        with concurrent.futures.ThreadPoolExecutor(max_workers=RACERS) as pool:
            for _ in range(RACE_ROUNDS):
                replies = list(pool.map(lambda n: self.send(capture, dict(values, **{"<n>": str(n)})),
                                        range(RACERS)))
                lost = [r for r in replies if b'"dmlwriteexception"' in r.body]
                if lost:
                    return lost[0], values
                reply = replies[-1]
                values = dict(values, **{"<user>": self.new_user()})
        return reply, values

    def compare(self, capture, reply, user, masks):
        """What differs between the capture and the site's reply, or None."""
        want = (capture.status, capture.content_type, self.normal(capture.body, capture.captured_user, {}))
        got = (reply.status, reply.content_type, self.normal(reply.body, user, masks))
        return None if want == got else (want, got)

    @staticmethod
    def normal(body, user, masks):
        text = body.decode("utf-8", "replace")
        for placeholder, values in masks.items():
            for value in values:
                for form in {value, urllib.parse.quote_plus(value), urllib.parse.quote(value, safe="")}:
                    text = text.replace(form, placeholder)
        if user:
            text = text.replace(user, "<user>")
            # The e-mail addresses of calls sent at once carry their number.
            text = re.sub(r"<user>\d+@", "<user><n>@", text)
        text = re.sub(r"(127\.0\.0\.1|localhost):\d+", "HOST:PORT", text)
        text = re.sub(r'"id":\d+', '"id":N', text)
        text = re.sub(r'(<KEY name="id"><VALUE>)\d+(</VALUE>)', r"\1N\2", text)
        text = re.sub(r"'(timecreated|timemodified)' => \d+", r"'\1' => T", text)
        text = re.sub(r"(/core\\?/)\d+(\\?/u\\?/)", r"\1REV\2", text)  # the theme's revision in image URLs
        return text
