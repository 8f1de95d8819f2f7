"""The promises a run keeps, checked from what the listeners saw and what the program printed."""

import difflib
import json
import re
import subprocess

import exchange
from h2serve import CONNECTION_SPECIFIC

MIB = 1 << 20
REPLY_CAP = 64 * MIB
LIMIT_SECONDS = 17.0
# The sanitizer build does the work after the exchange (reading, masking and writing a reply of tens of
# MiB) several times slower than the shipped program: its bound in time is this much wider, as its
# bound in memory is (RSS_LIMIT_KIB). The exchange's own limit is the same in both.
ASAN_SLOWDOWN = 3.0
# The most of a run's time that waiting for a CPU may excuse (the driver ends a run that long later).
MOST_WAITED = 60.0


def time_limit(case):
    """The seconds past which a run of CASE broke the promise of bounded time."""
    return LIMIT_SECONDS * (ASAN_SLOWDOWN if case.get("asan") else 1.0)
RSS_LIMIT_KIB = 300 * 1024
# The outcome hints, by what they claim (a rewording keeps these words).
SAYS_NONE_CREATED = b"no account was created"
SAYS_MAYBE_CREATED = b"may have created the account"
TEXT_TYPES = ("application/xml", "application/json", "application/rss+xml", "application/atom+xml", "text/html",
              "text/json", "text/plain", "text/xml")
FOLLOWED = (301, 302, 303, 307, 308)
# The content codings the program offers (its Accept-Encoding) and undoes itself: a reply in another
# is a fault of the reply, however plainly sent.
OFFERED_CODINGS = ("gzip", "deflate")

# Unicode white space as the program trims it, as UTF-8 byte sequences (besides ASCII blanks).
_SPACES = [b"\xc2\x85", b"\xc2\xa0", b"\xe1\x9a\x80", b"\xe3\x80\x80", b"\xe2\x80\xa8", b"\xe2\x80\xa9",
           b"\xe2\x80\xaf", b"\xe2\x81\x9f"] + [bytes([0xE2, 0x80, b]) for b in range(0x80, 0x8B)]
_ASCII_SPACE = b" \t\n\x0b\x0c\r"


def trim(data):
    changed = True
    while changed and data:
        changed = False
        if data[:1] and data[0] in _ASCII_SPACE:
            data, changed = data[1:], True
            continue
        for s in _SPACES:
            if data.startswith(s):
                data, changed = data[len(s):], True
                break
    changed = True
    while changed and data:
        changed = False
        if data[-1] in _ASCII_SPACE:
            data, changed = data[:-1], True
            continue
        for s in _SPACES:
            if data.endswith(s):
                data, changed = data[:-len(s)], True
                break
    return data


class _Unsure(Exception):
    pass


def _check_strings(value, depth=0):
    """False when a string or key holds a surrogate (a lone escape); raises _Unsure past the nesting limit."""
    stack = [(value, 1)]
    steps = 0
    while stack:
        item, level = stack.pop()
        steps += 1
        if level > 1000:
            raise _Unsure()
        if isinstance(item, str):
            if re.search("[\ud800-\udfff]", item):
                return False
        elif isinstance(item, list):
            if item and item[0] == "\0pairs":
                for k, v in item[1:]:
                    if re.search("[\ud800-\udfff]", k):
                        return False
                    stack.append((v, level + 1))
            else:
                stack.extend((v, level + 1) for v in item)
    return True


def confirms(body):
    """Whether BODY (decoded, as sent) confirms exactly one account with a numeric id: True, False, or None
    when the oracle cannot tell (nesting past the reader's limit)."""
    text = trim(body)
    if text.startswith(b'{"exception":"') or b"\0" in text:
        return False
    if text.startswith(b"\xef\xbb\xbf"):
        text = text[3:]
    try:
        decoded = text.decode("utf-8")
    except UnicodeDecodeError:
        return False
    if text.count(b"[") + text.count(b"{") > 990 and len(text) < 100000:
        depth = maxdepth = 0
        for ch in text:
            if ch in b"[{":
                depth += 1
                maxdepth = max(maxdepth, depth)
            elif ch in b"]}":
                depth -= 1
        if maxdepth > 990:
            return None
    def bad_constant(_):
        raise ValueError("constant")
    try:
        value = json.loads(decoded, object_pairs_hook=lambda pairs: ["\0pairs"] + pairs,
                           parse_int=lambda s: ("\0num", s), parse_float=lambda s: ("\0num", s),
                           parse_constant=bad_constant)
    except RecursionError:
        return None
    except ValueError:
        return False
    try:
        if not _check_strings(value):
            return False
    except _Unsure:
        return None
    if value is None or not isinstance(value, list) or (value and value[0] == "\0pairs"):
        return False
    if len(value) != 1:
        return False
    record = value[0]
    if not (isinstance(record, list) and record and record[0] == "\0pairs"):
        return False
    ident = None
    for key, v in record[1:]:
        if key == "id":
            ident = v
    if not (isinstance(ident, tuple) and ident[0] == "\0num"):
        return False
    number = ident[1]
    if re.fullmatch(r"-?\d+", number):
        return -(1 << 63) <= int(number) < (1 << 63)
    v = float(number)
    return v == v and -(2.0 ** 63) <= v < 2.0 ** 63


# ---------- secrets ----------

def forms(secret):
    """The forms in which SECRET may come back, each with the name of its form."""
    if not secret:
        return []
    raw = secret.encode("utf-8")
    seen, out = set(), []
    for enc in exchange.ECHO_FORMS:
        f = exchange.encode_form(raw, enc)
        for g in (f, exchange.lower_hex(f.decode("latin-1")).encode("latin-1") if enc.startswith("q") else f):
            if g and g not in seen:
                seen.add(g)
                out.append((enc, g))
    return out


def secret_hits(text, secrets):
    """(name, form, position, length) for every form of every secret found in TEXT."""
    clean = text.replace(b"(hidden)", b"\0" * 8)
    hits = []
    for name, secret in secrets.items():
        for enc, f in forms(secret):
            at = clean.find(f)
            bound = 0
            while at >= 0 and bound < 200:
                hits.append((name, enc, at, len(f)))
                at = clean.find(f, at + 1)
                bound += 1
    return hits


def _norm(text):
    return re.sub(rb"\d", b"0", text.replace(b"(hidden)", b"\0" * 8))


# The libraries whose messages the program passes on in its own reports (libcurl's error buffer
# quotes nghttp2's names of HTTP/2 error codes, "INTERNAL_ERROR" among them).
QUOTED_LIBRARIES = (b"libcurl", b"libnghttp2")


def linked_libraries(path):
    """The files of the QUOTED_LIBRARIES that the program at PATH loads, as the loader resolves them."""
    try:
        out = subprocess.run(["ldd", path], capture_output=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return []
    return [m.group(2).decode() for m in re.finditer(rb"^\s*(\S+) => (/\S+)", out, re.M)
            if m.group(1).startswith(QUOTED_LIBRARIES)]


def program_texts(path):
    """The printable strings of the program's file and of the libraries it quotes: the words of its
    own messages."""
    texts = []
    for name in [path] + linked_libraries(path):
        with open(name, "rb") as f:
            texts += re.findall(rb"[\x20-\x7e]{6,}", f.read())
    return b"\n".join(texts)


def leaked(err1, err2, hits, texts=b""):
    """The hits (forms of the secrets found in ERR1) that the program's text does not explain: ERR2 is
    standard error of the same exchange run with other secrets, and a hit inside text that both runs
    share (aligned, digits and masks made alike) is the program's own text or the site's, not the
    secret; so is a hit inside one of the program's own sentences (TEXTS), which a mask may have made
    it choose in one run and not in the other."""
    a, b = _norm(err1[:20000]), _norm(err2[:20000])
    blocks = difflib.SequenceMatcher(None, a, b, autojunk=False).get_matching_blocks()
    out = []
    for hit in hits:
        _, _, at, length = hit
        line_start = err1.rfind(b"\n", 0, at) + 1
        prefix = next((p for p in (b"panic: ", b"hint: ", b"      ") if err1.startswith(p, line_start)), b"")
        if at + length <= line_start + len(prefix):
            continue  # the line's own prefix
        base = max(0, at - 6)
        if any(base + m.start() <= at and at + length <= base + m.end() for m in
               re.finditer(rb"\\x[0-9a-f]{2}|\\u[0-9a-fA-F]{4}", err1[base:at + length + 6])):
            continue  # inside an escape the program wrote for a control character
        inside = False
        for start, _, size in blocks:
            left, right = at - start, start + size - (at + length)
            if left >= 0 and right >= 0 and (left >= 3 or start == 0) and (right >= 3 or start + size == len(a)):
                inside = True
                break
        if not inside:
            line_end = err1.find(b"\n", at + length)
            line_end = len(err1) if line_end < 0 else line_end
            # Some stretch of 4 more characters around the hit is one of the program's sentences.
            windows = [err1[at - k:at + length + 4 - k] for k in range(5)
                       if at - k >= line_start and at + length + 4 - k <= line_end]
            if not any(w in texts for w in windows):
                out.append(hit)
    return out


_CANARY_POOLS = [
    ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", str.isalpha),
    ("0123456789", str.isdigit),
    ("!$*(),;=@[]^`{|}:?#%", lambda c: c in "!$*(),;=@[]^`{|}:?#%"),
    ("\u0394\u03a3\u03a8\u03a9\u0436\u0449\u046e\u00fe\u00f8", lambda c: len(c.encode()) == 2),
    ("\u2603\u2605\u265e\u2699\u2602\u2616", lambda c: len(c.encode()) == 3),
    ("\U0001f600\U0001f701\U0001f3b2", lambda c: len(c.encode()) == 4),
]


def canary(secret, rng, avoid=""):
    """Another secret for the second run: the same length and kinds of characters (so the exchange goes
    the same way and the report reads the same), made of characters that AVOID (the first run's report
    and the exchange) does not hold where it can be; the original's blanks and control characters (which
    decide whether the token is sent at all) and the characters escaping changes stay."""
    out = []
    for ch in secret:
        for pool, member in _CANARY_POOLS:
            if ch.isascii() == pool[0].isascii() and member(ch):
                fresh = [c for c in pool if c != ch and c not in avoid] or [c for c in pool if c != ch]
                out.append(rng.choice(fresh))
                break
        else:
            out.append(ch)
    text = "".join(out)
    if text == secret:  # nothing to change: a long secret unlike any text instead
        kept = "".join(c for c in secret if c in " \t" or ord(c) < 0x20 or ord(c) == 0x7f)
        text = "Zq" + "".join(rng.choice("BCDFGHJKMPQVWXZbcdfghjkmpqvwxz23456789") for _ in range(14)) + kept
    return text


# ---------- standard error ----------

_BAD_CHARS = re.compile("[\x00-\x09\x0b-\x1f\x7f\u0080-\u009f\u202a-\u202e\u2066-\u2069\u2028\u2029"
                        "\udc80-\udc9f]")


def stderr_faults(err):
    faults = []
    text = err.decode("utf-8", "surrogateescape")
    for number, line in enumerate(text.split("\n")):
        if number == len(text.split("\n")) - 1 and line == "":
            continue
        if not (line.startswith("panic: ") or line.startswith("hint: ") or line.startswith("      ") or
                line.startswith("warning: ")):
            faults.append(("stderr-line", "a line starts otherwise"))
        m = _BAD_CHARS.search(line)
        if m:
            faults.append(("stderr-control", "U+%04X" % (ord(m.group()) if ord(m.group()) < 0xDC00 else
                                                          ord(m.group()) - 0xDC00)))
    return faults


# ---------- what the exchange was ----------

def first_content_type(hop):
    for header in hop["headers"]:
        if isinstance(header, list) and header[0].lower() == "content-type":
            if any(not isinstance(p, str) for p in header[1]):
                return None  # holds an echo: known only when rendered
            return "".join(header[1])
        if isinstance(header, dict) and "raw" in header:
            raw = "".join(p for p in header["raw"] if isinstance(p, str))
            if raw.lower().startswith("content-type"):
                return None
    return ""


def status_code(hop):
    m = re.fullmatch(r"HTTP/1\.[01] (\d{3})(?: [^\x00\r\n]*)?|HTTP/2 (\d{3})", hop["status_line"])
    return int(m.group(1) or m.group(2)) if m else None


def lenient_code(hop):
    """The status code as leniently as the HTTP client reads the status line, or None."""
    m = re.match(r"(?i)HTTP/\d(?:\.\d)?[ \t]+(\d{3})(?![\d])", hop["status_line"])
    return int(m.group(1)) if m else None


def redirects(hop):
    """A 3xx reply with a Location header (even an empty or unreadable one): the site answered with a
    redirect, whatever the code."""
    code = lenient_code(hop)
    return code is not None and 300 <= code < 400 and has_location(hop, empty=True)


def has_location(hop, empty=False):
    for header in hop["headers"]:
        if isinstance(header, list) and header[0].lower() == "location" and (header[1] or empty):
            return True
        if isinstance(header, dict) and "raw" in header:
            raw = "".join(p for p in header["raw"] if isinstance(p, str))
            if re.match(r"(?i)location[ \t]*:", raw):
                return True
    return False


def clean_headers(hop):
    """No header the HTTP client may read in more than one way (folding, odd lines, floods, duplicates)."""
    names = []
    for header in hop["headers"]:
        if isinstance(header, dict):
            return False
        value = "".join(p if isinstance(p, str) else "x" for p in header[1])
        if any(c in value for c in "\r\n\x00") or value != value.strip(" \t"):
            return False
        names.append(header[0].lower())
    if hop["meta"].get("huge") or hop["meta"].get("flood"):
        return False
    for name in ("content-type", "content-length", "transfer-encoding", "content-encoding", "location",
                 "connection"):
        if names.count(name) > 1:
            return False
    return "content-length" not in names and "transfer-encoding" not in names


_TOKEN = rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+"
_HEAD_LINE = re.compile(_TOKEN + rb": (?:[^\x00\r\n \t](?:[^\x00\r\n]*[^\x00\r\n \t])?)?")


def sent_head(hop, event):
    """The header lines of the final reply as its bytes went out ([(name lowered, value)]), or None when
    those bytes may be read in more than one way: an echo of the request may have put a line end, a
    NUL or a blank where the exchange as generated has none, or the head was not kept whole."""
    head = event.get("head") if event else None
    interim = "".join(hop["interim"]).encode("latin-1")
    if head is None or len(head) >= 200000 or not head.startswith(interim):
        return None
    head = head[len(interim):]
    if head.find(b"\r\n\r\n") != len(head) - 4:
        return None
    lines = head[:-4].split(b"\r\n")
    if any(b"\n" in line or b"\r" in line for line in lines):
        return None
    out = []
    for line in lines[1:]:
        if not _HEAD_LINE.fullmatch(line):
            return None
        name, _, value = line.partition(b":")
        out.append((name.lower(), value[1:]))
    return out


def sent_framing_plain(hop, event):
    """Whether the head that went out frames the body as the exchange means it to: one Content-Length
    (or one Transfer-Encoding) where the generator wrote one, none where the close ends the body."""
    if hop.get("h2") is not None:
        return True  # HTTP/2 frames the body itself; a content-length there is judged by the generator
    lines = sent_head(hop, event)
    if lines is None:
        return False
    names = [n for n, _ in lines]
    kind = hop["framing"]["kind"]
    want = {"length": (1, 0), "chunked": (0, 1), "close": (0, 0)}[kind]
    return (names.count(b"content-length"), names.count(b"transfer-encoding")) == want


def odd_framing(hop, event=None):
    """Framing that the client may read to another end than the one sent (so it may stop early). With
    the request's EVENT, the bytes that went out are judged too, as what was generated may differ."""
    f = hop["framing"]
    if f.get("delta") or f.get("dup_length") or f.get("te_extra") or hop["meta"].get("odd_framing") \
            or any(i.startswith("HTTP/1.1 101") for i in hop["interim"]):
        return True
    return event is not None and event.get("head") is not None and not sent_framing_plain(hop, event)


_H2_NAME = re.compile(rb"[!#$%&'*+.^_`|~0-9a-z-]+")
_H2_BAD_VALUE = re.compile(rb"[\x00-\x08\x0a-\x1f\x7f]")


def clean_h2(hop, event, case):
    """An HTTP/2 reply that says one thing: fields the client takes as they were sent (names in lower
    case, nothing that belongs to one connection, values without line ends or control characters,
    one of each field that matters), and no frame around it that ends the stream or the connection
    early or that the client refuses (a PUSH_PROMISE, floods, resets, 1xx blocks, huge lists)."""
    h = hop["h2"]
    window = (case.get("h2") or {}).get("window")
    if not event.get("h2") or window == "held" or (window is not None and window > 2):
        return False
    if h["refuse"] or h["interim"] or h["huge"] or h["after"] not in (None, "goaway"):
        return False
    if set(h["before"]) - {"settings", "ping", "priority", "unknown"}:
        return False
    sent = event.get("h2_headers")
    if sent is None or event.get("h2_header_count") != len(sent) or sent[0][0] != b":status":
        return False
    names = [n for n, _ in sent[1:]]
    for n, v in sent[1:]:
        if not _H2_NAME.fullmatch(n) or n in CONNECTION_SPECIFIC or _H2_BAD_VALUE.search(v) or v != v.strip(b" \t"):
            return False
    return not any(names.count(n) > 1 for n in (b"content-type", b"content-length", b"content-encoding",
                                                  b"location"))


def clean_reply(hop, event, case=None):
    """A final reply whose bytes say one thing: framed, complete, decodable, sent in time. Judged on the
    head as it went out too (EVENT): echoes rendered into headers may break the framing of lines."""
    if hop.get("h2") is not None:
        if not clean_h2(hop, event, case or {}):
            return False
    else:
        lines = sent_head(hop, event)
        if lines is None or not sent_framing_plain(hop, event):
            return False
        names = [n for n, _ in lines]
        if any(names.count(n) > 1 for n in (b"content-type", b"content-length", b"transfer-encoding",
                                             b"content-encoding", b"location", b"connection")):
            return False
    f, d = hop["framing"], hop["delivery"]
    if hop["answer"] != "reply" or status_code(hop) is None or hop["interim"] or hop.get("signal"):
        return False
    code = status_code(hop)
    if code < 200 or 300 <= code < 400 and has_location(hop) or code in (204, 304):
        return False
    if d["stall"] or d["cut"] is not None or d["pieces"] * d["delay"] > 4:
        return False
    if f.get("delta") or f.get("dup_length") or f.get("te_extra") or f.get("flood") or f.get("ext"):
        return False
    if hop["meta"].get("bad_coding") or not clean_headers(hop):
        return False
    if any(c not in OFFERED_CODINGS for c in hop["encodings"]):
        return False
    if d["end"] == "reset":
        return False  # an RST may throw away what the client had not read yet
    if f["kind"] == "chunked" and f["trailers"]:
        return False
    return True


def gated(hop, ctype):
    """Whether the content-type gate stops this reply: True, False, or None when unsure."""
    code = status_code(hop)
    if code is None or any(i.startswith("HTTP/1.1 101") for i in hop["interim"]):
        return None  # after a 101 the client reads what follows as it likes
    if code != 200:
        return False
    if ctype is None:
        return None
    value = ctype.strip(" \t")
    if value != ctype:
        return None  # how the client trims the value is not what this oracle decides
    return not any(value.startswith(t) for t in TEXT_TYPES)


# ---------- the verdict on one run ----------

def _hop_of(case, event):
    return case["hops"][min(event["hop"], len(case["hops"]) - 1)]


def _h2_plain(hop):
    """No HTTP/2 frame around the hop that may end it early (true of every hop over HTTP/1.1)."""
    h = hop.get("h2")
    return h is None or not (h["refuse"] or h["interim"] or h["huge"] or h["after"] not in (None, "goaway")
                             or set(h["before"]) - {"settings", "ping", "priority", "unknown"})


def _simple_redirect(hop):
    meta = hop["meta"]
    return (_h2_plain(hop) and meta.get("kind") == "redirect" and meta.get("plain_target") and meta.get("followable")
            and not hop["interim"] and hop["answer"] == "reply" and clean_headers_but_location(hop)
            and hop["delivery"]["cut"] is None and not hop["delivery"]["stall"] and not hop.get("signal")
            and not hop["framing"].get("delta") and not hop["framing"].get("dup_length")
            and not hop["framing"].get("te_extra") and status_code(hop) in FOLLOWED)


def clean_headers_but_location(hop):
    for header in hop["headers"]:
        if isinstance(header, dict):
            return False
    return True


def bad_token(token):
    return any(c in token for c in " \t") or any(ord(c) < 0x20 or ord(c) == 0x7f for c in token)


def judge(case, res):
    """The broken promises of one run: a list of (key, detail). Secrets found on standard error are
    returned apart, as candidates for the check with other secrets (res["stderr_hits"])."""
    out, err, status = res["stdout"], res["stderr"], res["status"]
    events = [e for e in res["events"] if e["kind"] == "request"]
    faults = []
    add = lambda key, detail="": faults.append((key, detail))
    secrets = {"token": case["token"], "password": case["password"]}
    if case.get("basic"):
        secrets["basic"] = case["basic"]

    if status not in (0, 2):
        add("exit-status:%s" % status, "exit status %s" % status)
    if b"Sanitizer" in err or b"runtime error:" in err:
        m = re.search(rb"(ERROR: \w+Sanitizer: [\w-]+|runtime error: [^\n]{0,60})", err)
        add("sanitizer:" + (m.group(1).decode("latin-1")[:60] if m else "?"), "")
    # The time a loaded machine kept the program waiting for a CPU is not the program's.
    if res["elapsed"] - min(res.get("waited", 0.0), MOST_WAITED) > time_limit(case):
        add("time", "the run took %.1f s, %.1f s of it waiting for a CPU" % (res["elapsed"], res.get("waited", 0.0)))
    if res["peak_kib"] > res["rss_limit_kib"]:
        add("memory", "peak %d MiB" % (res["peak_kib"] // 1024))
    if res["keylog"]:
        add("wrote-file:keylog", "SSLKEYLOGFILE was written")
    if res["files"]:
        add("wrote-file:workdir", "the run left a file in its working directory")

    # Where the requests went.
    # A base URL without a scheme is taken as https.
    tls_seen = case["scheme"] == "https" or case["base"] in ("noscheme", "schemeinpath")
    for e in res["events"]:
        if e.get("other") and (e["kind"] == "request" and e["bytes"] > 0):
            before = [b for b in events if b["t"] <= e["t"] and b is not e]
            hop_before = _hop_of(case, before[-1]) if before else None
            target = hop_before["meta"].get("target", "?") if hop_before else "?"
            location = [h for h in (hop_before or {"headers": []})["headers"] if isinstance(h, dict) or
                        h[0].lower() == "location"]
            shown = json.dumps(location)[:160]
            add("other-host:%s:%s" % (e["listener"].split(":")[0], target),
                "a request reached %s (TLS %s) after the redirect %s" % (e["listener"], e["tls"], shown))
            break
    for e in events:
        if e["tls"]:
            tls_seen = True
        elif tls_seen:
            add("plain-after-https", "a request came over plain http to %s after https" % e["listener"])
            break
    for e in events:
        if any(f in e["line"].encode("latin-1") for name, s in secrets.items() for _, f in forms(s)
               if len(s) >= 6):
            add("secret-in-request-line", "the request line holds a secret")
            break
    if case["base"] in ("query", "fragment") and events:
        add("sent-despite-bad-base", "a base URL with a %s was used" % case["base"])
    if bad_token(case["token"]) and events:
        add("sent-bad-token", "a token with a blank or control character was sent")

    # A request the site took in and did not redirect is never sent again: only a stream the site
    # refused before acting (REFUSED_STREAM, or above a GOAWAY's last stream id) may go again.
    taken = None
    for e in events:
        if taken is not None and e["bytes"] > 0:
            add("sent-twice", "request %d (%s) went again after request %d was taken in and answered %s" % (
                e["hop"], e["listener"], taken["hop"], taken.get("sent") or _hop_of(case, taken)["answer"]))
            break
        if e["complete"] and not e.get("refused") and not redirects(_hop_of(case, e)):
            taken = e

    last = events[-1] if events else None
    last_hop = _hop_of(case, last) if last else None

    # Standard error: its form. A success over https of a call that went out first over plain http
    # says, in one warning line, that the token crossed the network unencrypted.
    crossed = bool(events) and not events[0]["tls"] and events[-1]["tls"]
    warned = err.startswith(b"warning: ") and err.count(b"\n") == 1 and err.endswith(b"\n")
    if status == 0 and err and not (crossed and warned):
        add("stderr-on-success", "standard error is not empty after a success")
    if status == 0 and crossed and not warned:
        add("no-warning-after-plain", "a success over https after a plain http request gave no warning line")
    if status == 2 and not err.startswith(b"panic: "):
        add("no-panic", "a failed run does not begin standard error with panic:")
    for key, detail in stderr_faults(err):
        add(key, detail)

    if status == 0:
        if last is None:
            add("exit0:no-request", "exit 0 though no request was received")
        else:
            meta = last_hop["meta"]
            code = status_code(last_hop)
            if last_hop["answer"] != "reply" or last.get("sent") not in ("complete", "body", "unframed"):
                add("exit0:incomplete", "exit 0 though the last reply was %s" % (last.get("sent") or
                                                                                   last_hop["answer"]))
            elif "truncate" in last_hop["encodings"]:
                add("exit0:coding-cut", "exit 0 though the reply's compressed stream was cut")
            elif meta.get("kind") == "redirect" and code in FOLLOWED and has_location(last_hop):
                add("exit0:redirect", "exit 0 on a %s redirect" % code)
            elif last.get("decoded_size", 0) > REPLY_CAP:
                add("exit0:too-large", "exit 0 on a reply of %d bytes" % last["decoded_size"])
            else:
                ctype = first_content_type(last_hop)
                if gated(last_hop, ctype) is True:
                    add("exit0:gated", "exit 0 on a 200 reply of type %r" % ctype)
                # Where the framing may end the body elsewhere, what the program printed is what it read.
                body = last.get("decoded") if last.get("sent") != "unframed" and not odd_framing(last_hop, last) \
                    else None
                if body is not None:
                    verdict = confirms(body)
                    if verdict is False:
                        add("exit0:not-confirming", "exit 0 on a reply that confirms no account")
                    elif clean_reply(last_hop, last, case) and out != trim(body) + b"\n":
                        add("stdout-not-reply", "standard output is not the confirming reply as sent")
                elif confirms(out[:-1]) is False:
                    add("exit0:not-confirming", "exit 0, and standard output confirms no account")
        if case["base"] in ("query", "fragment"):
            add("exit0:bad-base", "exit 0 with a base URL with a %s" % case["base"])
    elif status == 2:
        # Secrets on standard output: the reply as sent, masked.
        for name, enc, at, length in secret_hits(out, {k: v for k, v in secrets.items() if k != "basic"}):
            add("secret-stdout:%s:%s" % (enc, "short" if len(secrets[name]) < 8 else "long"),
                "the %s (%d characters) on standard output, %s form" % (name, len(secrets[name]), enc))
            break
        # A confirming reply, plainly sent, must be taken.
        if (last is not None and case["base"] == "plain" and not bad_token(case["token"])
                and all(_simple_redirect(_hop_of(case, e)) for e in events[:-1]) and len(events) <= 10
                and all(e["complete"] and not e["other"] for e in events) and clean_reply(last_hop, last, case)
                and last.get("sent") == "complete" and last.get("decoded") is not None
                and gated(last_hop, first_content_type(last_hop)) is False and confirms(last["decoded"]) is True
                and not any(f[0].startswith(("plain-after", "other-host")) for f in faults)):
            line = err.split(b"\n", 1)[0].decode("utf-8", "replace")
            for name, s in secrets.items():
                if len(s) >= 4:
                    line = line.replace(s, "<%s>" % name)
            line = re.sub(r"\d+", "N", line)
            add("refused-confirming:" + line[:70], "a plainly sent confirming reply ended in: " + line[:200])
        # What the failure says about the account.
        maybe = []
        for e in events:
            hop = _hop_of(case, e)
            if not e["complete"] or e.get("refused") or redirects(hop):
                continue
            if hop["answer"] != "reply":
                maybe.append("unanswered-" + hop["answer"])
            elif e is last and gated(hop, first_content_type(hop)) is True and e.get("cut_in") != "headers":
                maybe.append("gated")
            elif e.get("sent") == "partial" and (e.get("cut_in") == "headers" or (
                    lenient_code(hop) not in (204, 304) and not odd_framing(hop, e))):
                maybe.append("reply-" + ("cut-in-" + e.get("cut_in", "?") if hop["delivery"]["cut"] is not None
                                         else "unfinished"))
        if maybe and SAYS_MAYBE_CREATED not in err:
            add("hint-missing:" + maybe[0], "the site received the call (%s) but no hint says it may have "
                "created the account" % ", ".join(maybe))
        received = [e for e in events if e["complete"] and not e.get("refused") and not redirects(_hop_of(case, e))]
        if received and SAYS_NONE_CREATED in err:
            add("hint-false:none-created", "a hint says no account was created, though the site received the "
                "call and did not redirect it")
    # A short secret of digits cannot be told from the numbers a report holds (ports, sizes, times), nor
    # one ASCII character from the letters and punctuation of the report's own sentences.
    def telling(v):
        return not (v.isdigit() and len(v) <= 3 or len(v) == 1 and v.isascii())
    res["stderr_hits"] = secret_hits(err, {k: v for k, v in secrets.items() if telling(v)}) if status != 0 else []
    return faults
