"""One HTTP exchange with a site, as raw as the suite needs it: the form POSTed the way the program
sends it, the reply's status, headers and body kept as they came (no redirect followed), and the
reply written in the captured-reply format of standin/replies/ with the secrets replaced."""

import http.client
import socket
import ssl
import urllib.parse

ENDPOINT = "/webservice/rest/server.php"


class Reply:
    def __init__(self, status, reason, headers, body):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    @property
    def content_type(self):
        return self.header("Content-Type")

    def as_http(self, secrets):
        """The reply as a captured-reply file: head lines, a blank line, the body; secrets masked."""
        head = [f"HTTP/1.1 {self.status} {self.reason}"] + [f"{n}: {v}" for n, v in self.headers]
        raw = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + self.body
        return mask(raw, secrets)

    def __str__(self):
        return f"{self.status} {self.content_type!r} {self.body.decode('utf-8', 'replace')!r}"


def mask(data, secrets):
    """`data` with each secret (as sent, query-encoded) replaced by its placeholder."""
    for placeholder, value in secrets.items():
        if not value:
            continue
        for form in {value, urllib.parse.quote(value, safe=""), urllib.parse.quote_plus(value)}:
            data = data.replace(form.encode(), placeholder.encode())
    return data


def account_form(token, username, email, password=None, firstname="Dedu", lastname="Viziva"):
    """The call's form, in the program's order of fields."""
    form = [("wstoken", token), ("wsfunction", "core_user_create_users"), ("moodlewsrestformat", "json"),
            ("users[0][firstname]", firstname), ("users[0][lastname]", lastname), ("users[0][email]", email),
            ("users[0][username]", username)]
    form.append(("users[0][password]", password) if password else ("users[0][createpassword]", "1"))
    return form


def accounts_form(token, accounts):
    """A call of several accounts: each a dict of the account's fields, users[N][...] in the order given
    (the one-account form's fields first)."""
    form = [("wstoken", token), ("wsfunction", "core_user_create_users"), ("moodlewsrestformat", "json")]
    for n, account in enumerate(accounts):
        form += [(f"users[{n}][{key}]", value) for key, value in account.items()]
    return form


def lookup_form(token, usernames):
    """core_user_get_users_by_field by user name, as the program looks up the accounts of a lost reply."""
    return [("wstoken", token), ("wsfunction", "core_user_get_users_by_field"), ("moodlewsrestformat", "json"),
            ("field", "username")] + [(f"values[{n}]", name) for n, name in enumerate(usernames)]


def post(url, form, ca_file=None, host=None, timeout=30.0, method="POST"):
    """POSTs `form` (fields, or the form already encoded) to `url` (its path as given) and returns the
    first reply, redirects not followed. `host` replaces the Host header (the connection still goes to
    the URL's address). With the method GET the form goes in the query string instead: web servers
    log it, so only forms without a secret go that way."""
    parts = urllib.parse.urlsplit(url)
    assert parts.hostname in ("127.0.0.1", "localhost", "::1"), "loopback only"
    address = "127.0.0.1" if parts.hostname == "localhost" else parts.hostname
    if parts.scheme == "https":
        context = ssl.create_default_context(cafile=ca_file)
        context.check_hostname = False  # the address is loopback; the Host header says which name
        connection = http.client.HTTPSConnection(address, parts.port, timeout=timeout, context=context)
    else:
        connection = http.client.HTTPConnection(address, parts.port, timeout=timeout)
    body = form if isinstance(form, str) else \
        "&".join(f"{urllib.parse.quote(k, safe='[]')}={urllib.parse.quote_plus(v)}" for k, v in form)
    target = parts.path or "/"
    if method == "GET":
        target, body = f"{target}?{body}", ""
    try:
        connection.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        connection.putheader("Host", host or parts.netloc)
        connection.putheader("Accept", "*/*")
        connection.putheader("Content-Type", "application/x-www-form-urlencoded")
        connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body.encode())
        response = connection.getresponse()
        data = response.read()
        return Reply(response.status, response.reason, list(response.getheaders()), data)
    except (OSError, socket.timeout, http.client.HTTPException) as e:
        return Reply(0, f"no reply: {type(e).__name__}", [], b"")
    finally:
        connection.close()
