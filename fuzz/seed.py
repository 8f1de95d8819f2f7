"""Writes the seed corpora of the fuzz targets: the bodies of the captured replies, and a few requests."""
import os
import sys

replies, out = sys.argv[1], sys.argv[2]
for target in ("reply", "query", "trim", "report", "mask"):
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
