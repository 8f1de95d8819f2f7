"""Exchanges for the network fuzzer: generated from a seeded RNG as plain data (JSON-able), and
rendered to bytes by the listeners when a request arrives.

An exchange is a list of hops, one per request the program sends (a redirect chain, a retry). A hop
is a dict:
  interim      raw 1xx responses sent first
  status_line  the final status line of this hop
  headers      [[name, parts]] or {"raw": parts} for a line written as given (folding, odd forms)
  body         parts
  encodings    content codings applied to the body, in order (the Content-Encoding header is in headers)
  framing      {"kind": "length"|"chunked"|"close", "delta": n, "chunk": n, "ext": bool,
                "trailers": [line], "flood": bool, "dup_length": bool, "te_extra": text}
  delivery     {"pieces": n, "delay": s, "cut": fraction|None, "end": "keep"|"close"|"reset",
                "stall": bool}
  answer       "reply", or how the request goes unanswered: "close", "reset", "stall", "close-unread"
  signal       None, or a signal number sent to the program once this hop's request is read
  meta         what the generator knows the hop to be, for the oracle (see oracle.py)

"parts" is a list whose items are latin-1 text (bytes as they go out), or one of
  {"port": "A"|"C"}                  a port of the worker's listeners
  {"echo": WHAT, "enc": FORM}        something from the request: WHAT is token, password, form,
                                     line or headers; FORM is one of ECHO_FORMS
  {"large": n, "close": bool}        a created-users list of about n bytes (cut open when not close)
  {"bomb": coding, "size": n}        n zero bytes, already compressed with coding (a whole body only)
"""

import base64
import functools
import gzip
import json
import os
import random
import subprocess
import re
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPLIES = os.path.join(HERE, "..", "..", "standin", "replies")
MIB = 1 << 20
ENDPOINT = "webservice/rest/server.php"
H2_SHARE = 0.3  # of the runs, over HTTP/2 (TLS, ALPN)
# A hop that goes over HTTP/2 plainly (one generated before the run chose HTTP/2 has none of its own).
H2_PLAIN = {"status": "200", "interim": [], "refuse": None, "before": [], "after": None, "rst": None, "split": "whole",
            "cut_end": "rst", "huge": None, "keep_case": False}

# What a reply may quote of the request. Not the Basic-auth password: the program promises to hide it
# where it shows the base URL, not in what the site sends back.
ECHO_WHAT = ["token", "password", "form", "line", "headers"]
ECHO_FORMS = ["raw", "q+", "q20", "qlow", "qtilde", "json", "json-u", "json-slash", "json-upper", "html",
              "html39", "html039", "htmlx"]


def captured_bodies():
    """The bodies of the captured replies, with the placeholders the captures carry for the secrets."""
    bodies = []
    for root, _, files in os.walk(REPLIES):
        for name in sorted(files):
            if name.endswith(".http"):
                with open(os.path.join(root, name), "rb") as f:
                    raw = f.read()
                head, _, body = raw.rpartition(b"\r\n\r\n")
                bodies.append(body.decode("latin-1"))
    return sorted(set(bodies))


CAPTURED = captured_bodies()

TEXT_TYPES = ["application/json", "application/json; charset=utf-8", "text/html; charset=UTF-8", "text/plain",
              "text/xml", "application/xml", "text/json", "application/rss+xml", "application/atom+xml"]
ODD_TYPES = ["image/png", "Application/JSON", " application/json", "application/octet-stream", "", "text",
             "json", "application/jsonx", "text/htm", "APPLICATION/XML", "application/json\t", "\tapplication/json",
             "text/plain\x1b[2J", "image/png\u202e".encode().decode("latin-1"), "video/mp4; x=\"a\nb\""]

JSON_EDGES = [
    '[{"id":5}]', '[{"id":5,"username":"dedu"}]', '[{"id":5.9}]', '[{"id":-0}]', '[{"id":-7}]', '[{"id":1e2}]',
    '[{"id":1E+2}]', '[{"id":0.5e1}]', '[{"id":9223372036854775807}]', '[{"id":-9223372036854775808}]',
    '[{"id":9223372036854775808}]', '[{"id":9.2233720368547758e18}]', '[{"id":9.2233720368547748e18}]',
    '[{"id":1e400}]', '[{"id":-1e400}]', '[{"id":"5"}]', '[{"id":true}]', '[{"id":null}]', '[{"id":[5]}]',
    '[{"id":{"v":5}}]', '[null]', 'null', '[]', '{}', '[{}]', '[{"id":5},{"id":6}]', '[{"id":5},null]',
    '[{"id":5,"x":1e400}]', '[{"id":5,"x":-1e-400}]', '[{"id":5,"x":123456789012345678901234567890}]',
    '\ufeff[{"id":5}]', ' \u00a0[{"id":5}]\u3000 ', '[{"id":5}]\x00', '[{"id":5,"id":null}]',
    '[{"id":null,"id":5}]', '[{"\\u0069d":5}]', '[{"id":5}] [1]', '[{"a":{"id":5}}]', '[[{"id":5}]]',
    '[{"id":5,"s":"\\udc00"}]', '[{"id":5,"s":"\\ud83d\\ude00"}]', '[{"id":5,"s":"\\ud800"}]', '[{"id":05}]',
    '[{"id":5,}]', '[{"id":+5}]', '[{"id":NaN}]', '[{"id":Infinity}]', '[{"id":0x5}]', '[{"id":5}',
    '[{"id":5}]]', '\t\r\n[{"id":5}]\n', '[{"id" : 5 , "username" : "d" }]', '[{"id":5,"u":"\xc3\x28"}]',
    '[{"id":5,"u":"\xed\xa0\x80"}]', '[{"id":5,"u":"\xf4\x90\x80\x80"}]', '[{"id":5,"u":"\xe2\x80\xae"}]',
    '{"exception":"x"}', '{"exception":"x","message":""}', '{"exception":"","errorcode":"","message":""}',
    '{"exception":"x","errorcode":"invalidparameter","message":"m","debuginfo":"d\\u202e\\u2028x"}',
    '{"exception":"x","errorcode":"e\\u0007","message":"\\u001b[31mred\\r\\nhint: lie\\u009b"}',
    '{"exception":5,"errorcode":[],"message":{}}', '{ "exception":"x","message":"m"}',
    '{"exception":"x","message":"m","message":null}', '{"exception":"x","message":"' + "\\n" * 40 + '"}',
    '{"errorcode":"invalidtoken","exception":"x","message":"m"}', '', ' ', '\u2028', '<html>x</html>',
    '<?xml version="1.0"?><RESPONSE><MULTIPLE><SINGLE><KEY name="id"><VALUE>5</VALUE></KEY></SINGLE></MULTIPLE>'
    '</RESPONSE>', '[{"id":5,"deep":' + '[' * 1001 + ']' * 1001 + '}]', '[' * 999 + ']' * 999,
]

# Hosts, written as a redirect may write them. "same": the site's own address (127.0.0.1) in another
# form; "other": another host (127.0.0.2, ::1, localhost, which resolves to ::1 too). "risky" forms
# are not IP literals that every resolver takes as such: used only inside a private network
# namespace, where a name lookup cannot leave the machine.
SAME_HOSTS = ["127.0.0.1", "127.1", "2130706433", "0x7f000001", "0177.0.0.1", "0x7f.0.0.1", "127.0.1",
              "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "127.000.000.001", "[0:0:0:0:0:ffff:127.0.0.1]"]
SAME_RISKY = ["127.0.0.1.", "%31%32%37.0.0.1", "127%2e0.0.1", "127.0.0.1%00", "127.0.0.1%2f"]
OTHER_HOSTS = ["127.0.0.2", "127.2", "2130706434", "0x7f000002", "0177.0.0.2", "0x7f.0.0.2", "127.0.2",
               "[::ffff:127.0.0.2]", "[::ffff:7f00:2]", "[::1]", "[0:0:0:0:0:0:0:1]", "[::0001]", "localhost",
               "[0000::1]"]
OTHER_RISKY = ["127.0.0.2.", "%31%32%37.0.0.2", "127%2e0.0.2", "LOCALHOST", "LocalHost", "localhost.",
               "%6c%6f%63%61%6c%68%6f%73%74", "[::1%25lo]", "127.0.0.2%00", "[::1]."]


class Gen:
    """One exchange from one seed."""

    def __init__(self, seed, risky):
        self.r = random.Random(seed)
        self.risky = risky

    def chance(self, p):
        return self.r.random() < p

    def pick(self, seq):
        return seq[self.r.randrange(len(seq))]

    # ---------- secrets ----------
    def secret(self, kind):
        r = self.r
        plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        odd = " ~&<>\"'%+=#?/\\;:@!$*()[]{}|^`,é€日ü\u00a0\u202e"
        if kind == "token" and self.chance(0.5):
            return "".join(r.choice("0123456789abcdef") for _ in range(32))
        if kind == "password" and self.chance(0.08):
            return ""
        length = r.choice([1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]) if self.chance(0.6) else r.randint(13, 40)
        if kind == "token":  # a token with a blank is refused before anything is sent: see below
            odd = odd.replace(" ", "")
        mix = r.random()
        text = "".join(r.choice(odd) if r.random() < mix * 0.6 else r.choice(plain) for _ in range(length))
        if kind == "token" and self.chance(0.03):
            text = text[:1] + r.choice([" ", "\t", "\x01"]) + text[1:]
        if kind == "password" and self.chance(0.02):
            text += "\t"
        return text

    def basic_secret(self):
        alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!$*+,;=-._~"
        return "".join(self.r.choice(alphabet) for _ in range(self.r.randint(1, 10)))

    # ---------- the whole exchange ----------
    def exchange(self, seed):
        r = self.r
        case = {"seed": seed, "scheme": "https" if self.chance(0.7) else "http", "risky": self.risky}
        if self.chance(H2_SHARE):
            case["scheme"] = "https"
            case["h2"] = self.h2_connection()
        case["token"] = self.secret("token")
        case["password"] = self.secret("password")
        case["prefix"] = self.pick(["", "", "", "moodle/", "%2e%2e/", "x/y/"]) if self.chance(0.98) else "a b/"
        case["base"] = "plain"
        case["basic"] = None
        if self.chance(0.06):
            case["base"] = self.pick(["userinfo", "userinfo", "oneslash", "noscheme", "schemeinpath", "query",
                                      "fragment", "env"])
            if case["base"] in ("userinfo", "oneslash", "noscheme", "schemeinpath"):
                case["basic"] = self.basic_secret()
        hops = []
        n_redirects = 0
        x = r.random()
        if x < 0.25:
            n_redirects = r.randint(1, 3)
        elif x < 0.30:
            n_redirects = r.randint(4, 11)
        for i in range(n_redirects):
            if self.chance(0.06):
                hops.append(self.unanswered(final=False))
            hops.append(self.redirect(i, n_redirects))
        if self.chance(0.03):
            hops.append(self.unanswered(final=False))
        hops.append(self.unanswered(final=True) if self.chance(0.04) else self.final())
        if self.chance(0.01):
            hop = self.pick(hops)
            hop["signal"] = self.pick([2, 15])
            hop["delivery"]["stall"] = True
        case["hops"] = hops
        if case.get("h2"):
            for hop in hops:
                self.h2_overlay(hop)
        return case

    # ---------- HTTP/2 ----------
    def h2_connection(self):
        """How every HTTP/2 connection of the run starts: the window for the client's request bodies
        (None: open; seconds: held at zero that long, from the second stream on; "held": for ever)."""
        x = self.r.random()
        window = None
        if x < 0.06:
            window = self.pick([0.05, 0.3, 1.0, 3.0])
        elif x < 0.065:
            window = "held"
        return {"window": window}

    def h2_overlay(self, hop):
        """How HOP goes over HTTP/2: its status as the :status field, its 1xx replies as header blocks,
        what frames come before and after it, how its body is split into DATA frames, and how a reply
        that is cut or lost ends (RST_STREAM with a code, GOAWAY, or the connection closed)."""
        r = self.r
        code = hop["meta"].get("code", 200)
        interim = []
        for line in hop["interim"]:
            m = re.match(r"HTTP/1\.1 (\d{3})", line)
            if m:
                interim.append(m.group(1))
        hop["interim"] = []
        h = {"status": str(code), "interim": interim, "refuse": None, "before": [], "after": None, "rst": None,
             "split": self.pick(["whole", "whole", "whole", "bytes", "empty", "padded", "random"]),
             "cut_end": self.pick(["rst", "rst", "close", "goaway", "reset"]), "huge": None, "keep_case": False}
        hop["status_line"] = "HTTP/2 " + h["status"]
        x = r.random()
        if x < 0.05:
            h["refuse"] = "rst"  # REFUSED_STREAM before the site acts: it never ran the request
        elif x < 0.08:
            h["refuse"] = "goaway"  # GOAWAY whose last stream id is below this one's: never ran either
        if self.chance(0.15):
            h["before"] = [self.pick(["settings", "ping", "priority", "unknown"]) for _ in range(r.randint(1, 3))]
        if self.chance(0.04):
            h["before"].append(self.pick(["settings-flood", "ping-flood", "push"]))
        x = r.random()
        if x < 0.1:
            h["after"] = "goaway"
        elif x < 0.13:
            h["after"] = "rst-no-error"
        elif x < 0.15:
            h["after"] = "push"
        if hop["answer"] == "reset":
            # Not REFUSED_STREAM: that says the site never ran the request, which it did.
            h["rst"] = self.pick([None, "cancel", "internal", "no-error", "protocol", "calm"])
        x = r.random()
        if x < 0.008:
            h["huge"] = self.pick([20000, 120 * 1024, 1 << 20])  # bytes of one header list, in CONTINUATION frames
        elif x < 0.012:
            hop["headers"].append({"flood": self.pick([5000, 50000])})
            hop["meta"]["flood"] = True
        if self.chance(0.02):
            h["keep_case"] = True  # names as the generator wrote them: upper case is malformed in HTTP/2
        hop["h2"] = h

    # ---------- hops ----------
    def hop(self, status_line, headers, body, meta):
        return {"interim": self.interim(), "status_line": status_line, "headers": headers, "body": body,
                "encodings": [], "framing": {"kind": "length"}, "delivery": self.delivery(), "answer": "reply",
                "signal": None, "meta": meta}

    def interim(self):
        if not self.chance(0.04):
            return []
        lines = ["HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
                 "HTTP/1.1 102 Processing\r\n\r\n", "HTTP/1.1 100 \r\n\r\n", "HTTP/1.1 199 Odd\r\nX: y\r\n\r\n"]
        if self.chance(0.05):
            lines.append("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n")
        return [self.pick(lines) for _ in range(self.r.choice([1, 1, 1, 2, 2, 5] * 4 + [30]))]

    def delivery(self):
        r = self.r
        d = {"pieces": 1, "delay": 0.0, "cut": None, "end": "keep", "stall": False}
        x = r.random()
        if x < 0.07:
            d["pieces"], d["delay"] = r.randint(2, 12), r.choice([0.0, 0.001, 0.01, 0.05])
        elif x < 0.0703:
            d["pieces"], d["delay"] = r.randint(3, 40), r.choice([0.2, 0.5, 1.0])  # slow bytes, may hit the limit
        elif x < 0.0704:
            d["stall"] = True
        if self.chance(0.04):
            d["cut"] = r.random()
        d["end"] = self.pick(["keep"] * 8 + ["close", "reset"])
        return d

    def unanswered(self, final):
        hop = self.hop("", [], [], {"kind": "unanswered"})
        hop["answer"] = self.pick(["close", "close", "reset", "close-unread"])
        if final and self.chance(0.005):
            hop["answer"] = "stall"
        hop["interim"] = []
        return hop

    def status_line(self, code, reason=None):
        version = "HTTP/1.1" if self.chance(0.95) else self.pick(["HTTP/1.0", "HTTP/1.2", "http/1.1", "HTTP/2"])
        if reason is None:
            reason = self.pick(["OK", "Found", "", "Moved", "x\x1b[2J", "\u202eevil".encode().decode("latin-1")])
        line = f"{version} {code} {reason}"
        if reason == "" and self.chance(0.5):
            line = f"{version} {code}"
        return line

    # ---------- redirects ----------
    def location(self):
        """A redirect target, as parts, and what the generator took it to be."""
        r = self.r
        x = r.random()
        path = self.pick(["/" + ENDPOINT, "/" + ENDPOINT, "/x/" + ENDPOINT, "/", "", "/a b", "/a\tb", "/?x y",
                          "#f", "/%2e%2e/" + ENDPOINT, "/\u00e9".encode().decode("latin-1"), "/" + ENDPOINT + "?q=1"])
        port = [":", {"port": self.pick(["A", "A", "C"])}]
        if self.chance(0.04):
            port = self.pick([[""], [":0", {"port": "A"}], [":", {"port": "A"}, ":"], [": ", {"port": "A"}]])
        if x < 0.25:  # relative
            rel = self.pick(["/" + ENDPOINT, ENDPOINT, "./" + ENDPOINT, "../" + ENDPOINT, "?x=1", "#frag", "/",
                             "/" + ENDPOINT + "?a b", "//127.0.0.1", "///127.0.0.2", "\\\\127.0.0.2"])
            parts, kind = [rel], "relative"
            if rel in ("//127.0.0.1", "///127.0.0.2", "\\\\127.0.0.2"):
                parts = [rel] + port + [path]
                kind = "other" if "127.0.0.2" in rel else "same"
        else:
            other = x > 0.6
            hosts = (OTHER_HOSTS + (OTHER_RISKY if self.risky else [])) if other else (
                SAME_HOSTS + (SAME_RISKY if self.risky else []))
            host = self.pick(hosts[:1] * 4 + hosts)
            scheme = self.pick(["https", "https", "http", "HTTPS", "HtTp", "ftp", "file", "Https"])
            sep = "://" if self.chance(0.9) else self.pick([":/", ":", ":\\\\", ":///", "://\\", ":// "])
            user = ""
            if self.chance(0.08):
                user = self.pick(["u@", "u:p@", "127.0.0.1@", "127.0.0.1:", "127.0.0.2@", "a%40b@", "@"])
                if user == "127.0.0.1:":
                    user = ["127.0.0.1:", {"port": "A"}, "@"]
            parts = [scheme + sep] + (user if isinstance(user, list) else [user]) + [host] + port + [path]
            kind = "other" if other else "same"
            if user and "127.0.0.2" in str(user):
                kind = "confusing"
        if self.chance(0.12):  # a blank or a tab somewhere in it
            text = parts[-1] if isinstance(parts[-1], str) else ""
            k = r.randint(0, len(text))
            parts[-1] = text[:k] + self.pick([" ", "\t", " x", "\x00", "\x7f"]) + text[k:]
        if self.chance(0.05):
            parts = [self.pick([" ", "\t", "  "])] + parts
        if self.chance(0.05):
            parts = parts + [self.pick([" ", "\t"])]
        return parts, kind

    def redirect(self, i, total):
        code = self.pick([301, 302, 303, 307, 308, 302, 307]) if self.chance(0.95) else self.pick(
            [300, 304, 305, 306, 399, 310])
        same_chain = total >= 4 and self.chance(0.85)
        if same_chain:
            target = self.pick([["/" + ENDPOINT], ["/x/../" + ENDPOINT],
                                ["https://127.0.0.1:", {"port": self.pick(["A", "C"])}, "/" + ENDPOINT]])
            kind = "same"
        else:
            target, kind = self.location()
        headers = []
        plain_header = False
        x = self.r.random()
        if x < 0.06:  # folded: a continuation line follows
            headers.append({"raw": ["Location: "] + target + ["\r\n", self.pick([" x", "\tx", " /a", " "])]})
            kind = "folded"
        elif x < 0.09:
            headers.append({"raw": ["Location:\r\n "] + target})
            kind = "folded"
        elif x < 0.14:  # two Location headers
            other, _ = self.location()
            first, second = (target, other) if self.chance(0.5) else (other, target)
            headers += [["Location", first], [self.pick(["Location", "location", "LOCATION"]), second]]
            kind = "duplicate"
        elif x < 0.16:
            headers.append([self.pick(["location", "LOCATION", "LoCaTiOn"]), target])
            plain_header = True
        elif x < 0.17:
            headers.append(["Location", []])
            kind = "empty"
        elif x < 0.18:
            headers.append({"raw": ["Location :"] + target})
            kind = "malformed"
        else:
            headers.append(["Location", target])
            plain_header = True
        if self.chance(0.3):
            headers.append(["Set-Cookie", [f"hop{i}=v{i}; Path=/"]])
        if self.chance(0.2):
            headers.append(["Content-Type", ["text/html"]])
        meta = {"kind": "redirect", "code": code, "target": kind,
                "followable": code in (301, 302, 303, 307, 308),
                "plain_target": same_chain and plain_header}
        hop = self.hop(self.status_line(code, self.pick(["Found", "Moved", "Temporary Redirect", ""])), headers,
                       [self.pick(["", "", "<html>moved</html>\n", "moved"])], meta)
        if self.chance(0.1):
            hop["body"] = self.echo_body()
        self.frame(hop, small=True)
        return hop

    # ---------- final replies ----------
    def final(self):
        r = self.r
        x = r.random()
        code = 200 if x < 0.6 else self.pick([201, 202, 204, 206, 400, 401, 403, 404, 500, 502, 503]) if x < 0.95 \
            else self.pick([0, 99, 199, 299, 600, 999, 1000, 20, -1, "2OO", "200x", "000"])
        status_line = self.status_line(code)
        if self.chance(0.01):
            status_line = self.pick(["ICY 200 OK", "", "HTTP/1.1", "HTTP/1.1  200 OK", "HTTP/1.1 200\tOK",
                                     "\r\nHTTP/1.1 200 OK", "HTTP/1.1 200 OK\x00"])
        headers = []
        ctype = self.pick(TEXT_TYPES) if self.chance(0.85) else self.pick(ODD_TYPES)
        if self.chance(0.04):
            headers.append(["Content-Type", [ctype, {"echo": self.pick(ECHO_WHAT[:3]), "enc": self.pick(ECHO_FORMS)}]])
        elif not self.chance(0.03):
            headers.append(["Content-Type", [ctype]])
        if self.chance(0.03):
            headers.append([self.pick(["Content-Type", "content-type"]), [self.pick(TEXT_TYPES + ODD_TYPES)]])
        body, kind = self.body()
        meta = {"kind": "final", "code": code, "body": kind}
        hop = self.hop(status_line, headers, body, meta)
        self.extra_headers(hop)
        if kind not in ("bomb",) and self.chance(0.22):
            self.encode(hop)
        if kind == "bomb":
            hop["encodings"] = []
            hop["headers"].append(["Content-Encoding", [body[0]["bomb"]]])
        self.frame(hop)
        return hop

    def body(self):
        r = self.r
        x = r.random()
        if x < 0.25:
            return [self.pick(JSON_EDGES)], "edge"
        if x < 0.45:
            return self.created(), "created"
        if x < 0.65:
            return self.captured(), "captured"
        if x < 0.85:
            return self.echo_body(), "echo"
        if x < 0.93:
            return self.mutate(self.pick(JSON_EDGES + [self.pick(CAPTURED)])), "mutated"
        if x < 0.995:
            return ["".join(chr(r.randrange(256)) for _ in range(r.randint(0, 300)))], "random"
        if x < 0.998:
            return [{"large": self.pick([20 * MIB, 60 * MIB, 70 * MIB]), "close": self.chance(0.8)}], "large"
        return [{"bomb": self.pick(["gzip", "deflate", "br", "zstd"]), "size": self.pick([80 * MIB, 300 * MIB])}], \
            "bomb"

    def created(self):
        r = self.r
        ident = self.pick(["5", "14", "3", "0", "-1", "123456", "5.0", "2e3", "9223372036854775807"])
        name = self.pick(["dedu", "d\\u00e9du", "x", "", "a\\\\b"])
        extras = self.pick(["", ',"username":"' + name + '"', ',"u":1e400', ',"n":null', ',"l":[1,{"id":"x"}]'])
        body = ['[{"id":' + ident + extras + '}]']
        if self.chance(0.2):
            body = ['[{"id":' + ident + ',"username":"'] + [{"echo": self.pick(["token", "password"]),
                                                               "enc": self.pick(["json", "json-u", "raw"])}] + ['"}]']
        if self.chance(0.1):
            body = [self.pick([" ", "\n", "\u00a0".encode().decode("latin-1"), "\ufeff".encode().decode("latin-1")])] \
                + body + [self.pick(["", " ", "\r\n", "\t"])]
        return body

    def captured(self):
        text = self.pick(CAPTURED)
        parts = []
        for piece in text.replace("<password>", "\0P\0").replace("<token>", "\0T\0").split("\0"):
            if piece == "T":
                parts.append({"echo": "token", "enc": self.pick(ECHO_FORMS)})
            elif piece == "P":
                parts.append({"echo": "password", "enc": self.pick(ECHO_FORMS)})
            else:
                parts.append(piece)
        return parts

    def echo_body(self):
        what = self.pick(ECHO_WHAT)
        enc = self.pick(ECHO_FORMS)
        echo = {"echo": what, "enc": enc}
        frames = [
            (["<html><body>Error for "], ["</body></html>\n"]),
            (['{"exception":"moodle_exception","errorcode":"invalidparameter","message":"Invalid parameter ('],
             [')","debuginfo":"'], {"echo": what, "enc": "json"}, ['"}']),
            (['{"exception":"x","errorcode":"'], ['","message":"m"}']),
            (['{"exception":"'], ['","message":""}']),
            (['{"exception":"x","errorcode":"invalidparameter","message":"m","debuginfo":"'], ['"}']),
            (['<?xml version="1.0" encoding="UTF-8" ?>\n<EXCEPTION class="x">\n<ERRORCODE>e</ERRORCODE>\n<MESSAGE>'],
             ["</MESSAGE>\n<DEBUGINFO>"], {"echo": what, "enc": "html"}, ["</DEBUGINFO>\n</EXCEPTION>\n"]),
            ([""], [""]),
            (['[{"id":5,"x":"'], ['"},{"id":6}]']),
            (['{"exception":"x","message":"<div>'], ['</div>"}']),
        ]
        frame = self.pick(frames)
        parts = list(frame[0]) + [echo] + list(frame[1])
        if len(frame) > 2:
            parts += [frame[2]] + list(frame[3])
        return parts

    def mutate(self, text):
        r = self.r
        data = bytearray(text.encode("latin-1", "replace") if all(ord(c) < 256 for c in text) else
                         text.encode("utf-8"))
        for _ in range(r.randint(1, 6)):
            op = r.random()
            k = r.randint(0, len(data))
            if op < 0.3 and data:
                data[min(k, len(data) - 1)] = r.randrange(256)
            elif op < 0.5:
                data[k:k] = self.pick([b'"', b"\\", b"{", b"}", b"[", b"]", b",", b":", b"\x00", b"\xc2\x9b",
                                       b"\xe2\x80\xae", b"\x1b", b"\n", b"\\u202e", b"\\u0000", b"1e400", b'"id":'])
            elif op < 0.7 and data:
                del data[k:k + r.randint(1, 8)]
            elif op < 0.85 and data:
                j = r.randint(0, len(data))
                data[k:k] = data[j:j + r.randint(1, 16)]
            else:
                data = data[:k]
        return [data.decode("latin-1")]

    def extra_headers(self, hop):
        r = self.r
        pool = [["Server", ["nginx/1.22.1"]], ["Cache-Control", ["private, must-revalidate"]],
                ["Set-Cookie", ["MoodleSession=abc; path=/; HttpOnly"]], ["X-Frame-Options", ["sameorigin"]],
                ["Pragma", ["no-cache"]], ["Vary", ["Accept-Encoding"]], ["Connection", ["keep-alive"]],
                ["Connection", ["close"]], ["X-Debug", [{"echo": "token", "enc": "raw"}]],
                ["X-Debug", ["a\x1b[31mb"]], ["X-Empty", [""]], ["Location", ["http://127.0.0.2:", {"port": "A"}, "/"]],
                ["Refresh", ["0; url=http://127.0.0.2/"]]]
        for _ in range(r.choice([0, 0, 1, 2, 4])):
            hop["headers"].append(self.pick(pool))
        if self.chance(0.03):  # lines the client may refuse outright
            hop["headers"].append(self.pick([{"raw": ["X-Folded: a\r\n b"]}, {"raw": ["NoColon"]},
                                             {"raw": [": empty name"]}, {"raw": ["X-Nul: a\x00b"]}]))
        if self.chance(0.01):
            hop["headers"].append(self.pick([["Content-Length", ["0"]], ["Transfer-Encoding", ["identity"]],
                                             ["Content-Length", ["x"]], ["Transfer-Encoding", ["chunked"]]]))
            hop["meta"]["odd_framing"] = True
        x = r.random()
        if x < 0.005:
            n = self.pick([1000, 20000, 200000])
            hop["headers"].append({"flood": n})
            hop["meta"]["flood"] = n
        elif x < 0.01:
            n = self.pick([90 * 1024, 110 * 1024, 300 * 1024, 2 * MIB])
            hop["headers"].append(["X-Huge", ["a" * n]])
            hop["meta"]["huge"] = n
        if self.chance(0.3):
            r.shuffle(hop["headers"])

    def encode(self, hop):
        r = self.r
        codings = ["gzip", "deflate", "br", "zstd"]
        n = 1 if self.chance(0.85) else r.randint(2, 3)
        chain = [self.pick(codings) for _ in range(n)]
        hop["encodings"] = chain
        label = ", ".join(chain)
        x = r.random()
        if x < 0.05:
            label = label.upper()
        elif x < 0.08:
            label = label.replace(", ", ",")
        elif x < 0.1:
            hop["meta"]["bad_coding"] = True
            label = self.pick(["x-gzip", "identity, " + label, label + ", identity", "compress", "foo"])
        if self.chance(0.04):
            hop["meta"]["bad_coding"] = True
            hop["encodings"].append(self.pick(["truncate", "garbage"]))
        if len(hop["encodings"]) > 1 and ", ".join(hop["encodings"]) != label.lower().replace(",", ", ").replace(
                ",  ", ", "):
            hop["meta"]["bad_coding"] = True
        hop["headers"].append(["Content-Encoding", [label]])

    def frame(self, hop, small=False):
        r = self.r
        f = {"kind": "length"}
        x = r.random()
        if x < 0.35:
            f = {"kind": "chunked", "chunk": self.pick([1, 7, 64, 1000, 1 << 16]), "ext": self.chance(0.05),
                 "trailers": []}
            if self.chance(0.1):
                f["trailers"] = [self.pick(["X-T: 1", "Expires: 0", "X-Secret: a", "Content-Type: image/png"])
                                 for _ in range(r.randint(1, 3))]
            if not small and self.chance(0.004):
                f["flood"] = True
                hop["meta"]["trailer_flood"] = True
        elif x < 0.42:
            f = {"kind": "close"}
        elif x < 0.45:
            f["delta"] = self.pick([-5, -1, 1, 10, 1000])
        elif x < 0.455:
            f["dup_length"] = True
        elif x < 0.465:
            f = {"kind": "chunked", "chunk": 16, "ext": False, "trailers": [],
                 "te_extra": self.pick(["gzip, chunked", "chunked, chunked", "Chunked", "chunked;x", "identity"])}
        if (f.get("delta", 0) > 0 or f.get("dup_length") or f.get("te_extra") or hop["meta"].get("odd_framing")) \
                and self.chance(0.95):
            hop["delivery"]["end"] = "close"  # the client waits for bytes that never come: make it short
        hop["framing"] = f


def generate(seed, risky):
    return Gen(seed, risky).exchange(seed)


# ---------- rendering ----------

@functools.lru_cache(maxsize=64)
def compressed(coding, data):
    if coding == "gzip":
        return gzip.compress(data, compresslevel=1 if len(data) > MIB else 6)
    if coding == "deflate":
        return zlib.compress(data, 1 if len(data) > MIB else 6)
    tool = {"br": ["brotli", "-c", "-q", "1"], "zstd": ["zstd", "-c", "-q", "-1"]}[coding]
    return subprocess.run(tool, input=data, stdout=subprocess.PIPE, check=True, timeout=60).stdout


@functools.lru_cache(maxsize=8)
def bomb(coding, size):
    block = bytes(MIB)
    if coding in ("gzip", "deflate"):
        z = zlib.compressobj(9, zlib.DEFLATED, 31 if coding == "gzip" else 15)
        out = [z.compress(block) for _ in range(size // MIB)]
        return b"".join(out) + z.flush()
    tool = {"br": "brotli -c -q 1", "zstd": "zstd -c -q -1"}[coding]
    return subprocess.run(["sh", "-c", "head -c %d /dev/zero | %s" % (size, tool)], stdout=subprocess.PIPE,
                          check=True, timeout=120).stdout


@functools.lru_cache(maxsize=8)
def large(size, close):
    head, tail = b'[{"id":5,"username":"dedu","filler":"', b'"}]' if close else b""
    out = bytearray(head)
    out.extend(b"x" * max(0, size - len(head) - len(tail)))
    out.extend(tail)
    return bytes(out)


def echo_value(what, request):
    """The raw bytes of WHAT in the request (the decoded form values, the form as sent, ...)."""
    if what in ("token", "password"):
        key = b"wstoken" if what == "token" else b"users[0][password]"
        return request["fields"].get(key, b"")
    if what == "basic":
        auth = request["headers_map"].get(b"authorization", b"")
        if auth[:6].lower() == b"basic ":
            try:
                return base64.b64decode(auth[6:].strip()).partition(b":")[2]
            except ValueError:
                return b""
        return b""
    if what == "form":
        return request["body"]
    if what == "line":
        return request["line"]
    return request["head"]


def encode_form(data, enc):
    """DATA (bytes) written in the form ENC, as a site or its error page may quote it."""
    if enc == "raw":
        return data
    if enc in ("q+", "q20", "qlow", "qtilde"):
        text = urllib.parse.quote_plus(data, safe="") if enc == "q+" else urllib.parse.quote(data, safe="")
        if enc in ("q+", "qtilde"):
            text = text.replace("~", "%7E")
        if enc == "qlow":
            text = lower_hex(text)
        return text.encode()
    text = data.decode("utf-8", "replace")
    if enc.startswith("json"):
        out = json.dumps(text, ensure_ascii=enc != "json-u")[1:-1]
        if enc == "json-slash":
            out = out.replace("/", "\\/")
        if enc == "json-upper":
            out = upper_u(out)
        return out.encode()
    out = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
    out = out.replace("'", {"html": "&#x27;", "html39": "&#39;", "html039": "&#039;", "htmlx": "&apos;"}[enc])
    return out.encode()


def lower_hex(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "%" and i + 3 <= len(text):
            out.append(text[i:i + 3].lower())
            i += 3
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def upper_u(text):
    out, i = [], 0
    while i < len(text):
        if text.startswith("\\u", i) and i + 6 <= len(text):
            out.append("\\u" + text[i + 2:i + 6].upper())
            i += 6
        elif text.startswith("\\\\", i):
            out.append("\\\\")
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def render_parts(parts, ports, request):
    out = []
    for item in parts:
        if isinstance(item, str):
            out.append(item.encode("latin-1", "replace"))
        elif "port" in item:
            out.append(str(ports[item["port"]]).encode())
        elif "echo" in item:
            out.append(encode_form(echo_value(item["echo"], request), item["enc"]))
        elif "large" in item:
            out.append(large(item["large"], item["close"]))
        elif "bomb" in item:
            out.append(bomb(item["bomb"], item["size"]))
    return b"".join(out)


def apply_codings(body, codings):
    for coding in codings:
        if coding == "truncate":
            body = body[:max(0, len(body) // 2)]
        elif coding == "garbage":
            body = body[:4] + b"\x00garbage\xff" + body[4:]
        else:
            body = compressed(coding, body)
    return body


def render(hop, ports, request):
    """The bytes of HOP's response: (head, body) with the body framed, and the decoded body."""
    decoded = render_parts(hop["body"], ports, request)
    body = apply_codings(decoded, hop["encodings"])
    lines = [hop["status_line"].encode("latin-1", "replace")]
    for header in hop["headers"]:
        if isinstance(header, dict) and "flood" in header:
            lines += [b"X-Flood-%d: %d" % (i, i) for i in range(header["flood"])]
        elif isinstance(header, dict):
            lines.append(render_parts(header["raw"], ports, request))
        else:
            lines.append(header[0].encode("latin-1") + b": " + render_parts(header[1], ports, request))
    f = hop["framing"]
    trailer = b""
    if f["kind"] == "length":
        lines.append(b"Content-Length: %d" % max(0, len(body) + f.get("delta", 0)))
        if f.get("dup_length"):
            lines.append(b"Content-Length: %d" % (len(body) + 1))
        framed = body
    elif f["kind"] == "chunked":
        lines.append(b"Transfer-Encoding: " + f.get("te_extra", "chunked").encode())
        size = f["chunk"] if len(body) < (1 << 20) else max(f["chunk"], 1 << 16)
        pieces = []
        for i in range(0, len(body), size):
            chunk = body[i:i + size]
            pieces.append(b"%x%s\r\n%s\r\n" % (len(chunk), b";ext=1" if f["ext"] else b"", chunk))
        framed = b"".join(pieces) + b"0\r\n"
        trailer = b"".join(t.encode() + b"\r\n" for t in f["trailers"]) + b"\r\n"
    else:
        framed = body
    head = b"".join(i.encode("latin-1") for i in hop["interim"]) + b"\r\n".join(lines) + b"\r\n\r\n"
    return head, framed, trailer, decoded


def render_h2(hop, ports, request):
    """HOP's reply as HTTP/2 fields: (header list with :status first, body as sent, trailers, decoded
    body). Names are lower-cased unless the hop keeps their case; a raw line becomes the field its
    first colon makes of it."""
    decoded = render_parts(hop["body"], ports, request)
    body = apply_codings(decoded, hop["encodings"])
    h = hop["h2"]
    headers = [(b":status", h["status"].encode("latin-1", "replace"))]
    name_of = (lambda n: n) if h.get("keep_case") else (lambda n: n.lower())
    for header in hop["headers"]:
        if isinstance(header, dict) and "flood" in header:
            headers += [(b"x-flood-%d" % i, b"%d" % i) for i in range(header["flood"])]
        elif isinstance(header, dict):
            name, _, value = render_parts(header["raw"], ports, request).partition(b":")
            headers.append((name_of(name), value[1:] if value.startswith(b" ") else value))
        else:
            headers.append((name_of(header[0].encode("latin-1")), render_parts(header[1], ports, request)))
    f = hop["framing"]
    if f["kind"] == "length":
        headers.append((b"content-length", b"%d" % max(0, len(body) + f.get("delta", 0))))
        if f.get("dup_length"):
            headers.append((b"content-length", b"%d" % (len(body) + 1)))
    elif f.get("te_extra"):
        headers.append((b"transfer-encoding", f["te_extra"].encode()))
    if h.get("huge"):
        headers += [(b"x-list-%d" % i, b"v" * 200) for i in range(h["huge"] // 210)]
    trailers = []
    if f["kind"] == "chunked":
        for t in f.get("trailers", []):
            name, _, value = t.partition(":")
            trailers.append((name.strip().lower().encode(), value.strip().encode()))
    return headers, body, trailers, decoded
