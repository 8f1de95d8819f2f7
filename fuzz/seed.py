"""Writes the seed corpora of the fuzz targets: the bodies of the captured replies, a few requests, accounts
files and journals."""
import gzip
import os
import sys
import zlib

replies, out = sys.argv[1], sys.argv[2]
for target in ("reply", "query", "trim", "report", "mask", "batch", "accounts", "journal", "decoding"):
    os.makedirs(os.path.join(out, target), exist_ok=True)
for folder, _, files in os.walk(replies):
    for name in files:
        with open(os.path.join(folder, name), "rb") as f:
            raw = f.read()
        body = raw[raw.rfind(b"\r\n\r\n") + 4:]
        seed = os.path.basename(folder) + "-" + name
        for target in ("reply", "trim", "report"):
            with open(os.path.join(out, target, seed), "wb") as f:
                f.write(body)
        # The batch target's first byte: the names sent are those the reply lists.
        with open(os.path.join(out, "batch", seed), "wb") as f:
            f.write(b"\0" + body)
# Fields separated by NUL bytes: base URL, token, first name, last name, e-mail, user name, password.
requests = [
    [b"https://127.0.0.1:8443/", b"0123456789abcdef0123456789abcdef", b"Dedu", b"Viziva", b"dedu@example.com",
     b"dedu", b"P@ss w0rd!"],
    [b"https://h/moodle", b"t&k=1", "D\u00e9du \u00dc".encode(), b"Vi+ziva*#", b"@", b"", b""],
]
for i, fields in enumerate(requests):
    with open(os.path.join(out, "query", f"request-{i}"), "wb") as f:
        f.write(b"\0".join(fields))
# Token, password and filler for the masking.
masks = [[b"0123456789abcdef0123456789abcdef", b"P@ss w0rd!1/\xc3\xbc\"q", b" <p>Error for /x?wstoken="],
         [b"tok en\n\x01", "\U0001F600 p\\ass".encode(), b"&amp;"]]
for i, fields in enumerate(masks):
    with open(os.path.join(out, "mask", f"mask-{i}"), "wb") as f:
        f.write(b"\0".join(fields))


def write(target, name, data):
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)


# Replies to calls of several accounts: of a Moodle 4.5 and a 5.0 site to a call of three, and the
# stand-in's lookup reply. First byte: 0 takes the names sent from the reply, 0x80 names them on a line.
created = {
    "moodle-4.5": b'[{"id":15636,"username":"h6seeda"},{"id":15637,"username":"h6seed.b"},{"id":15638,"username":"h6seed_c"}]',
    "moodle-5.0": b'[{"id":1641,"username":"h6seeda"},{"id":1642,"username":"h6seed.b"},{"id":1643,"username":"h6seed_c"}]',
}
for site, body in created.items():
    write("batch", f"{site}-three-created", b"\0" + body)
    write("batch", f"{site}-three-created-named", b"\x80h6seeda\th6seed.b\th6seed_c\n" + body)
    write("batch", f"{site}-three-created-swapped", b"\x04" + body)
looked_up = (b'[{"id":7,"username":"ana","fullname":"","email":"ana@example.org","auth":"manual","suspended":false,'
             b'"confirmed":true,"lang":"en","theme":"","timezone":"99","mailformat":1,"preferences":[]},'
             b'{"id":9,"username":"o\'brien \\u00e9","fullname":"","email":"o@example.org","auth":"manual",'
             b'"customfields":[{"type":"text","value":"CC-7","name":"Cost centre","shortname":"costcentre"}],'
             b'"preferences":[{"name":"auth_forcepasswordchange","value":"1"}]}]')
write("batch", "lookup-found", b"\x80ana\to'brien \xc3\xa9\tzoe\n" + looked_up)
write("batch", "lookup-empty", b"\x80ana\n[]")
# What fuzzing found the readers taking: a record without its name, one naming its id twice, an id of 0,
# an escaped lone surrogate.
write("batch", "found-no-username", b'\0[{"id":57,"usernamer":"o50"}]')
write("batch", "found-id-twice", b'\x80ana\n[{"id":"x","username":"ana","id":5}]')
write("batch", "found-id-zero", b'\0[{"id":0,"username":"ana"}]')
write("batch", "found-lone-surrogate", b'\x80ana\n[{"id":5,"username":"ana","x":"\\udc00"}]')

# Accounts files. First byte: bit 0 puts a password column in front, the next three bits choose the
# pieces the file is read in, the two after them the format (UTF-8 and commas; WINDOWS-1252 and
# semicolons; ISO-8859-1 and tabs; UTF-16LE and commas).
accounts = {
    "plain": b"username,email,firstname,lastname\nana,ana@example.org,Ana,Lima\nzoe,zoe@example.org,Zoe,Ng\n",
    "bom-crlf": b"\xef\xbb\xbfusername,email,firstname,lastname,city\r\nana,ana@example.org,Ana,Lima,Porto\r\n",
    "quoted": b'username,email,firstname,lastname,description\n"o\'brien","o@example.org","Sean ""Jr""",'
              b'"O\'Brien","two\r\nlines, and a comma"\n',
    "fields": b"Username , EMAIL,firstname,lastname,auth,idnumber,country,lang,profile_field_costcentre\n"
              b"s123,s123@example.org,Ana,Lima,ldap,S123,PT,en,CC-7\nbad,no-at-sign,,Lima,ldap,,pt,en,\n",
    "faults": b'username,email,firstname,lastname,course1\nAna,a@x,A,L,c\n"unclosed,quote\n',
    "no-last-line-end": b"username,email,firstname,lastname\nana,ana@example.org,Ana,Lima",
    "long-cell": b"username,email,firstname,lastname\nana,ana@example.org,Ana," + b"L" * (64 << 10) + b"\n",
}
for name, body in accounts.items():
    write("accounts", name, b"\0" + body)
    write("accounts", name + "-password", b"\x01" + body)
    write("accounts", name + "-password-in-pieces", b"\x03" + body)
# What fuzzing found: a byte order mark read two bytes at a time, and a quoted cell of the longest length.
write("accounts", "found-bom-in-pieces", b"\x04\xef\xbb\xbfusername,email,firstname,lastname\nana,a@x.org,A,L\n")
write("accounts", "found-longest-quoted", b'\0username,email,firstname,lastname\nana,a@x.org,A,"' + b"L" * (64 << 10) + b'"\n')
write("accounts", "password-twice", b"\x01password,username,email,firstname,lastname\nP@ss,ana,ana@example.org,A,L\n")
# Exports of spreadsheets in other character sets, each read in pieces of one byte too.
exports = {
    "windows-1252": (0x10, "username;email;firstname;lastname\nzoe;zoe@example.org;\"Zo\xeb; \x80\";M\xfcller\x81\n"
                     .encode("latin-1")),
    "latin1-tab": (0x20, "username\temail\tfirstname\tlastname\nzoe\tzoe@example.org\tZo\xeb\tM\xfcller\n"
                   .encode("latin-1")),
    "utf16le": (0x30, "\ufeffusername,email,firstname,lastname\nzoe,zoe@example.org,Zo\xeb,M\u20acller\n"
                .encode("utf-16-le") + b"\x00\xd8"),
}
for name, (mode, body) in exports.items():
    write("accounts", name, bytes([mode]) + body)
    write("accounts", name + "-password-in-pieces", bytes([mode | 0x03]) + body)

# Journals as the program writes them, whole and cut short while a line was written.
journal = (b'{"sending":["ana","bob","cy","dee","o\'brien \\u001b[31m"]}\n'
           b'{"username":"ana","outcome":"created","id":57}\n'
           b'{"username":"bob","outcome":"refused","reason":"Invalid parameter value detected"}\n'
           b'{"username":"cy","outcome":"unknown","reason":"Recv failure: \\u2028 \\"reset\\""}\n'
           b'{"username":"dee","outcome":"unknown"}\n'
           b'{"username":"dee","outcome":"absent"}\n')
write("journal", "whole", journal)
write("journal", "empty", b"")
for cut in (5, 30, len(journal) - 3):
    write("journal", f"cut-{cut}", journal[:cut])
write("journal", "damaged", journal.replace(b'"outcome":"refused"', b'"outcome":"refuse"'))
# What fuzzing found the reader taking: a member named twice, a stray first byte of a byte order mark;
# and a line nested deep enough to overflow a recursive reader.
write("journal", "found-outcome-twice", b'{"username":"cy","outcome":"unknown","outcome":"absent"}\n')
write("journal", "found-stray-bom-byte", b'\xef{"sending":["ana"]}\n')
write("journal", "deep", b"[" * 100000 + b"]" * 100000 + b"\n")
# The steps of accounts: a call's steps before it leaves, then their outcomes.
steps = (journal +
         b'{"username":"ana","step":"enrol:2:5","sending":true}\n'
         b'{"username":"ana","step":"cohort:7","sending":true}\n'
         b'{"username":"ana","step":"enrol:2:5","outcome":"done"}\n'
         b'{"username":"ana","step":"cohort:7","outcome":"refused","reason":"the site holds no such cohort (2)"}\n'
         b'{"username":"ana","step":"role:9:0","outcome":"unknown"}\n')
write("journal", "steps", steps)
write("journal", "steps-cut", steps[:-20])
# Accounts the site held: found, updated, an update about to leave or lost, a suspension still due.
existing = (b'{"site":"https://moodle.example:443/"}\n'
            b'{"updating":[{"username":"ana","id":57},{"username":"bob","id":58}]}\n'
            b'{"username":"ana","outcome":"updated","id":57}\n'
            b'{"username":"bob","outcome":"unknown","id":58}\n'
            b'{"username":"cy","outcome":"exists","id":59}\n'
            b'{"username":"dee","outcome":"created","id":60,"suspended":false}\n')
write("journal", "existing", existing)
write("journal", "existing-name-twice-in-an-update",
      b'{"updating":[{"username":"ana","username":"bob","id":57}]}\n')

# Content codings: the first byte picks the codings, the pieces and what is done to the stream; the
# captured bodies are compressed by the target (0x20), whole, cut (0x60) or with a byte after them
# (0xa0), and a few streams are given as sent.
body = created["moodle-4.5"]
for coding in range(4):
    for change in (0x20, 0x60, 0xa0):
        write("decoding", f"compressed-{coding}-{change:02x}", bytes([change | coding | 0x04, 9]) + body)
write("decoding", "gzip-as-sent", b"\x00\x00" + gzip.compress(body))
write("decoding", "gzip-cut-in-trailer", b"\x04\x00" + gzip.compress(body)[:-5])
write("decoding", "deflate-as-sent", b"\x01\x00" + zlib.compress(body))
write("decoding", "two-gzip-members", b"\x08\x00" + gzip.compress(body) * 2)
write("decoding", "over-the-limit", b"\x20\x00" + bytes(64 << 10))
# What fuzzing found: bytes that decode past the limit before a fault, fed whole and two at a time.
damaged = bytearray(gzip.compress(b"T" * 8000))
damaged[-10] ^= 0xFF
write("decoding", "found-past-the-limit-then-damaged", b"\x04\x00" + bytes(damaged))
