#!/usr/bin/env python3
"""A stand-in Moodle site for tests and demos: loopback only, Python's standard library only.

It serves webservice/rest/server.php the way a production Moodle 4.5 site does (or, with
--moodle 5.0, a 5.0 site: replies/moodle-5.0/) for
core_user_create_users (users kept in memory, ids counting up) and core_user_update_users (each
account on its own, with the warnings the real sites give), answering with the statuses,
Content-Type values and bodies captured from a real site (replies/). Like the site, it reads the
call's parameters from a POST form and from the query string alike. Tests drive it into odd
replies through the first path segment of the base URL:

  /redirects/N/...          N redirect replies (302, each setting a cookie), then the rest of the path
  /redirect-to/TARGET/...   one 302 to TARGET (percent-encoded), taken as it is
  /redirect-with/STATUS/TARGET/  the same with the redirect status STATUS (301, 302, 303, 307, 308)
  /reply/STATUS/TYPE/BODY/  that status, Content-Type and body (percent-encoded; TYPE "-" sends none,
                            a line feed in TYPE sends several Content-Type headers)
  /gzip/...                 the site's reply, gzip-compressed
  /trickle/MS/...           a 200 JSON reply whose body never ends: one byte every MS milliseconds
  /silent/...               reads the request and never answers
  /large/BYTES/...          a successful reply of about BYTES bytes
  /unterminated/BYTES/...   the same, cut inside its long string: no JSON
  /cut/...                  a 200 JSON reply whose connection closes before the announced body is sent
  /close-after-headers/...  the same, closed right after the headers
  /reset/...                the same, the connection reset (RST) in the middle of the body
  /chunked-cut/...          a chunked 200 JSON reply closed before its last chunk
  /loop/...                 a redirect to itself, for ever
  /captured/[debug-on/]NAME/  the captured reply NAME exactly as the real site (of the version served) sent it
  /case/NAME/               the reply in replies/cases/NAME.http: one made-up case a file, for replies no
                            site sends, written out as status, headers and body
  /echo/...                 a 500 error page that quotes the request target and its form
  /bomb/ENCODING/BYTES/     a 200 JSON reply of BYTES zero bytes once decoded, sent compressed with
                            ENCODING (gzip, deflate, br or zstd; the last two need the brotli and zstd tools)
  /deep/N/                  a gzip'd 200 JSON reply {"a":[[[... with N open brackets
  /lines/N/                 a gzip'd exception whose debuginfo holds N line ends
  /web-services-off/...     the site with web services off: every call gets the empty 403 it then sends
  /rest-off/...             the same with the REST protocol off (the same empty 403)
  /lookup/...               the token's service also holds core_user_get_users_by_field, and its user may
                            read accounts and their e-mail addresses (the user of STANDIN_NOCAP_TOKEN may
                            not); /lookup-blind/... the same without those capabilities (it finds none);
                            /lookup-hidden/... with them but without moodle/site:viewuseridentity (an
                            address shows only where the account shows it to everyone). It looks up by user
                            name or by e-mail address (as stored, letter case and all), and lists the custom
                            profile fields an account holds a value for (the site has costcentre only); the
                            service holds core_get_component_strings too
  /lose/N/...               the N-th create call over the site's life is carried out, but its connection
                            closes before any byte of the reply: the reply is lost
  /lose-late/N/...          the same, but the site carries the call out only when its next create call
                            comes: a lost call that still runs in the site while its accounts are looked up
  /lacks/CAPS/...           the token's role lacks these capabilities (comma-separated, percent-encoded) for
                            the call, besides those of --lacks
  /lose-step/N/...          the N-th call over the site's life of a function that writes memberships
                            (enrolments, group or cohort members, role assignments, new groups or cohorts)
                            is carried out, but its reply is lost
  /quote-passwords/...      a hostile site: every JSON refusal's debuginfo quotes the passwords of all the
                            accounts it holds, those of earlier calls included

A call may carry several accounts (users[0][...], users[1][...], ...): it is one transaction, so the
first account refused refuses the whole call with that account's exception and creates nothing; a
call that succeeds lists every account with its id, in the order sent.

It also serves the functions of enrolments, groups, cohorts and roles (memberships.py: its courses,
groups, cohorts and roles from --memberships FILE or the site's sample ones, the capabilities the
token's role lacks from --lacks, and what it holds written to --holdings FILE after each change).

The token it accepts comes from STANDIN_TOKEN (and STANDIN_NOCAP_TOKEN, a token whose user may not
create accounts), never from the command line. Tokens the site knows but refuses with
"accessexception" come from STANDIN_IPRESTRICTED_TOKEN (usable from another address only),
STANDIN_EXPIRED_TOKEN (past its "Valid until": refused once, then deleted, so "invalidtoken"),
STANDIN_UNAUTHORISED_TOKEN (its user is not among the service's authorised users),
STANDIN_USER_IPRESTRICTED_TOKEN (its user is authorised on the service from another address only) and
STANDIN_OTHER_SERVICE_TOKEN (its service does not hold the function). With --debug it answers as a
site with its debugging on: refusals name their reason in the message and in a "debuginfo" member.
The first line printed is the base URL; with --tls a second line gives a plain-HTTP base URL that
answers 301 to the HTTPS site, as a real site does.
"""

import argparse
import contextlib
import gzip
import html
import json
import os
import re
import secrets
import socket
import ssl
import struct
import subprocess
import zlib
import sys
import threading
import time
import urllib.parse
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import memberships

HERE = os.path.dirname(os.path.abspath(__file__))
ENDPOINT = "/webservice/rest/server.php"
FRAMING = {"date", "server", "transfer-encoding", "content-length", "connection", "location"}


class Reply:
    """A captured reply: status, headers (framing left out) and body bytes."""

    def __init__(self, status, reason, headers, body, chunked):
        self.status, self.reason, self.headers, self.body, self.chunked = status, reason, headers, body, chunked

    @staticmethod
    def load(name, version=None):
        folder = VERSION_FOLDERS[version or SERVED_VERSION]
        with open(os.path.join(HERE, "replies", *folder, *name.split("/")) + ".http", "rb") as f:
            raw = f.read()
        # A file of a followed redirect holds each reply's headers; the last reply is the one that counts.
        head, _, body = raw.rpartition(b"\r\n\r\n")
        head = head[head.rfind(b"HTTP/1.1 "):] if b"HTTP/1.1 " in head else head
        lines = head.decode("latin-1").split("\r\n")
        _, status, reason = lines[0].split(" ", 2)
        headers = [tuple(line.split(": ", 1)) for line in lines[1:] if line]
        chunked = any(n.lower() == "transfer-encoding" for n, _ in headers)
        kept = [(n, v) for n, v in headers if n.lower() not in FRAMING]
        return Reply(int(status), reason, kept, body, chunked)

    def with_body(self, body):
        return Reply(self.status, self.reason, self.headers, body, self.chunked)


# The Moodle versions the stand-in answers as, and where their captured replies are.
VERSION_FOLDERS = {"4.5": [], "5.0": ["moodle-5.0"]}
SERVED_VERSION = "4.5"  # set from --moodle before anything is served
LEFT_OUT = set()  # functions the token's service lacks, from --without


def load_replies():
    return {name: Reply.load(name) for name in (
        "success-with-password", "username-exists", "invalid-token", "no-capability", "password-policy",
        "wsfunction-misspelt", "function-not-in-service", "format-omitted-success", "format-omitted-error",
        "wrong-path", "plain-http-redirect", "localhost-host", "localhost-host-query", "token-ip-restricted",
        "token-expired",
        "user-not-authorised", "web-services-off")}

# Functions the site knows but that the token's service does not hold.
OTHER_FUNCTIONS = {"core_webservice_get_site_info", "core_user_get_users", "core_user_delete_users",
                   "core_course_get_courses"}
USER_FIELDS = {"firstname", "lastname", "email", "username", "password", "createpassword", "auth", "idnumber",
               "lang", "timezone", "description", "city", "country", "mailformat", "maildisplay",
               "firstnamephonetic", "lastnamephonetic", "middlename", "alternatename", "interests", "institution",
               "department", "phone1", "phone2", "address", "calendartype", "theme", "customfields", "preferences"}
# core_user_update_users takes the id and suspended besides, and no createpassword.
UPDATE_FIELDS = (USER_FIELDS - {"createpassword"}) | {"id", "suspended"}
# A call of several accounts: users[N][FIELD], and users[N][customfields|preferences][M][KEY].
USER_PARAM = re.compile(r"users\[(\d+)\]\[(\w+)\]")
LIST_PARAM = re.compile(r"users\[(\d+)\]\[(customfields|preferences)\]\[(\d+)\]\[(\w+)\]")
LIST_KEYS = {"customfields": ("type", "value"), "preferences": ("type", "value")}
# Values the site checks by type, as a site with English alone and its standard themes has them.
TYPED_FIELDS = {"lang": {"en"}, "theme": {"boost", "classic"}}
# The site's custom profile fields, by short name, with their names: a field of any other short name,
# or of another letter case, is dropped without a word, as the real sites do.
PROFILE_FIELDS = {"costcentre": "Cost"}
INT_FIELDS = ("maildisplay", "mailformat")
# Sign-in methods: those the site keeps a password for, those it signs in elsewhere, and those
# core_user_create_users makes no account of. 5.0 no longer ships cas and mnet.
SITE_AUTHS = {"manual", "email", "none", "nologin", "lti"}
ELSEWHERE_AUTHS = {"db", "oauth2", "shibboleth", "ldap", "cas"}
REFUSED_AUTHS = {"webservice", "mnet"}
LOOKUP_FUNCTION = "core_user_get_users_by_field"
# Held with the lookup: the strings of a component, which tell whether the site has a plugin or a language.
STRINGS_FUNCTION = "core_get_component_strings"
UPDATE_FUNCTION = "core_user_update_users"
MAX_INPUT_VARS = 5000  # PHP's limit on a request's parameters on the real sites
EMAIL = re.compile(r"^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$")
PASSWORD_RULES = [
    (lambda p: len(p) >= 8, "Passwords must be at least 8 characters long."),
    (lambda p: re.search(r"[0-9]", p), "Passwords must have at least 1 digit(s)."),
    (lambda p: re.search(r"[a-z]", p), "Passwords must have at least 1 lower case letter(s)."),
    (lambda p: re.search(r"[A-Z]", p), "Passwords must have at least 1 upper case letter(s)."),
    (lambda p: re.search(r"[^A-Za-z0-9]", p),
     "The password must have at least 1 special character(s) such as *, -, or #."),
]


# What the site's debugging says when a token's service may not run the function: the same words for a
# service without the function, for a user who is not among its authorised users, and for one whose own IP
# restriction on the service leaves out the caller.
NOT_ALLOWED = """Access to the function {function}() is not allowed.
                     There could be multiple reasons for this:
                     1. The service linked to the user token does not contain the function.
                     2. The service is user-restricted and the user is not listed.
                     3. The service is IP-restricted and the user IP is not listed.
                     4. The service is time-restricted and the time has expired.
                     5. The token is time-restricted and the time has expired.
                     6. The service requires a specific capability which the user does not have.
                     7. The function is called with username/password (no user token is sent)
                     and none of the services has the function to allow the user.
                     These settings can be found in Administration > Site administration
                     > Server > Web services > External services and Manage tokens."""
# Environment variables naming the tokens the site refuses with "accessexception", by why it does.
REFUSED_TOKENS = {"ip": "STANDIN_IPRESTRICTED_TOKEN", "expired": "STANDIN_EXPIRED_TOKEN",
                  "unauthorised": "STANDIN_UNAUTHORISED_TOKEN", "user-ip": "STANDIN_USER_IPRESTRICTED_TOKEN",
                  "other-service": "STANDIN_OTHER_SERVICE_TOKEN"}


def php_json(value):
    """JSON as PHP's json_encode writes it: no blanks, non-ASCII as \\u escapes, "/" as "\\/"."""
    return json.dumps(value, separators=(",", ":")).replace("/", "\\/").encode()


class Site:
    """The site's state: its tokens and the accounts created so far."""

    def __init__(self, token, nocap_token, debug, refused=None, holds=None):
        self.token, self.nocap_token, self.debug = token, nocap_token, debug
        self.holds = holds  # courses, groups, cohorts, roles and what accounts hold in them (memberships.py)
        self.refused = {value: why for why, value in (refused or {}).items() if value}  # token -> why
        self.lock = threading.Lock()
        self.users = {}  # username -> email
        self.details = {}  # username -> the account's fields as sent, for the lookup
        self.emails = set()  # the e-mail addresses taken, in lower case
        self.ids = {}  # username -> id
        self.next_id = 3  # 1 and 2 are the guest and the administrator

    def answer(self, query, client="127.0.0.1", lookup="none", wwwroot="https://127.0.0.1/", lacks=frozenset()):
        """The reply to a call; after one that may have made or changed accounts, what the site holds is
        written out for the tests (--holdings). `lacks`: capabilities the token's role lacks for this call."""
        reply = self.reply_to(query, client, lookup, wwwroot, lacks)
        if self.holds is not None and re.search(r"wsfunction=core_user_(create|update)_users", query):
            with self.lock:
                self.holds.write_holdings(self.ids)
        return reply

    def reply_to(self, query, client, lookup, wwwroot, lacks):
        """`lookup`: whether the token's service holds core_user_get_users_by_field ("none"), with the
        capabilities to read accounts and their addresses ("full"), to read accounts but not the addresses
        they hide ("hidden"), or without them ("blind", it then finds nothing). The
        user of the token that may not create accounts may not read them either."""
        params = urllib.parse.parse_qsl(query, keep_blank_values=True)
        values = dict(params)
        as_json = values.get("moodlewsrestformat") == "json"
        token = values.get("wstoken", "")
        function = values.get("wsfunction", "")
        with self.lock:
            why = self.refused.get(token)
            if why == "expired":
                del self.refused[token]  # the call that finds a token expired deletes it
        if why == "ip":
            return self.error("token-ip-restricted", as_json, f"Invalid service - IP:{client} is not supported - "
                              "check this allowed user")
        if why == "expired":
            return self.error("token-expired", as_json, "Invalid token - token expired - check validuntil time for the "
                              "token")
        # A user whose own IP restriction on the service leaves out the caller gets the very reply of a user
        # who is not authorised at all, with debugging on as well.
        if why in ("unauthorised", "user-ip", "other-service"):
            return self.error("function-not-in-service" if why == "other-service" else "user-not-authorised", as_json,
                              NOT_ALLOWED.format(function=function))
        if not token or not secrets.compare_digest(token.encode(), self.token.encode()) and not (
                self.nocap_token and secrets.compare_digest(token.encode(), self.nocap_token.encode())):
            return self.error("invalid-token", as_json)
        if function in OTHER_FUNCTIONS or function in LEFT_OUT or function == LOOKUP_FUNCTION and lookup == "none":
            return self.error("function-not-in-service", as_json, NOT_ALLOWED.format(function=function))
        if function in memberships.FUNCTIONS and self.holds is not None:
            return self.membership(function, params, token == self.nocap_token, lacks, as_json)
        if function == STRINGS_FUNCTION:
            return self.strings(values, as_json) if lookup != "none" else self.error(
                "function-not-in-service", as_json, NOT_ALLOWED.format(function=function))
        if function == LOOKUP_FUNCTION:
            can_see = lookup in ("full", "hidden") and token != self.nocap_token
            return self.lookup(params, can_see, lookup == "full", as_json, wwwroot)
        if function == UPDATE_FUNCTION:
            users = parse_users(params)
            if users is None or len(params) > MAX_INPUT_VARS:
                return self.error("username-exists", as_json)
            for user in users:
                problem = self.update_problem(user)
                if problem:
                    return self.error("username-exists", as_json, users_detail(problem))
            if token == self.nocap_token:
                return self.error("no-capability", as_json)
            return self.update_all(users, as_json)
        if function != "core_user_create_users":
            return self.error("wsfunction-misspelt", as_json, "SELECT * FROM {external_functions} WHERE name = ?\n"
                              f"[array (\n  0 => '{function}',\n)]")
        users = parse_users(params)
        if users is None or len(params) > MAX_INPUT_VARS:
            return self.error("username-exists", as_json)  # the generic invalid-parameter reply
        # The parameters of every account are checked before any account is made.
        for user in users:
            problem = self.form_problem(user)
            if problem:
                return self.error("username-exists", as_json, users_detail(problem))
        if token == self.nocap_token:
            return self.error("no-capability", as_json)
        return self.create_all(users, as_json)

    def membership(self, function, params, nocap, lacks, as_json):
        """A call about courses, groups, cohorts or roles: its JSON reply, or the site's exception."""
        try:
            if len(params) > MAX_INPUT_VARS:
                raise memberships.invalid()
            with self.lock:
                result = self.holds.answer(function, params, self.ids, nocap, lacks)
        except memberships.Refusal as refusal:
            exception = dict(refusal.body)
            if self.debug and refusal.detail is not None and "errorcode" in exception:
                exception["message"] = f"{exception['message']} ({refusal.detail})"
                exception["debuginfo"] = refusal.detail
            reply = REPLIES["username-exists"].with_body(php_json(exception))
            return reply if as_json or "errorcode" not in exception else xml_exception(exception)
        return REPLIES["success-with-password"].with_body(php_json(result))

    def create_all(self, users, as_json):
        """The call is one transaction: the first account refused undoes those made before it."""
        if len(users) == 1:
            return self.create(users[0], as_json)
        made = []
        with self.lock:
            first_id = self.next_id
            for user in users:
                reply = self.create(user, True, locked=True)
                if not isinstance(reply, int):
                    for account in made:
                        self.emails.discard(self.users.pop(account["username"]))
                        del self.details[account["username"]]
                        del self.ids[account["username"]]
                    self.next_id = first_id
                    return reply if as_json else self.error("username-exists", False)
                made.append({"id": reply, "username": user["username"]})
        return REPLIES["success-with-password"].with_body(php_json(made))

    def lookup(self, params, can_see, identity, as_json, wwwroot):
        """The accounts of the user names asked for, as the site lists them: by id, each once."""
        values = dict(params)
        if values.get("field") not in ("username", "email"):
            return self.error("username-exists", as_json, "field => Invalid parameter value detected")
        wanted = [value for name, value in params if re.fullmatch(r"values\[\d+\]", name)]
        if not wanted:
            return self.error("username-exists", as_json, "Missing required key in single structure: values")
        if values["field"] == "email":
            # An address matches only as it is stored, letter case and all.
            with self.lock:
                found = sorted(self.ids[name] for name, user in self.details.items()
                               if user["email"] in wanted and can_see)
                names = {self.ids[name]: name for name in self.details}
                entries = [lookup_entry(self.details[names[i]], i, identity, wwwroot) for i in found]
            return REPLIES["success-with-password"].with_body(php_json(entries))
        with self.lock:
            found = sorted({self.ids[name] for name in wanted if name in self.users and can_see})
            names = {self.ids[name]: name for name in wanted if name in self.users}
            entries = [lookup_entry(self.details[names[i]], i, identity, wwwroot) for i in found]
        return REPLIES["success-with-password"].with_body(php_json(entries))

    def strings(self, values, as_json):
        """The strings of a plugin the site has (one, for the test's sake), none of one it lacks; a language
        it has no pack of is refused as a parameter, as the real sites do."""
        component, lang = values.get("component", ""), values.get("lang", "")
        if lang not in TYPED_FIELDS["lang"]:
            return self.error("username-exists", as_json, "lang => Invalid parameter value detected")
        auths = SITE_AUTHS | ELSEWHERE_AUTHS | REFUSED_AUTHS
        if SERVED_VERSION != "4.5":
            auths -= {"cas", "mnet"}
        plugins = {f"auth_{a}" for a in auths} | {f"theme_{t}" for t in TYPED_FIELDS["theme"]} | {"langconfig"}
        strings = [{"stringid": "pluginname", "string": component}] if component in plugins else []
        return REPLIES["success-with-password"].with_body(php_json(strings))

    @staticmethod
    def update_problem(user):
        """What refuses a whole update, as the site's debugging words it: an unknown member, no id."""
        unknown = sorted(user.keys() - UPDATE_FIELDS)
        if unknown:
            return f"Unexpected keys ({', '.join(unknown)}) detected in parameter array."
        if not re.fullmatch(r"[0-9]+", user.get("id", "")):
            return "Missing required key in single structure: id"
        if user.get("suspended", "0") not in ("0", "1"):
            return "suspended => Invalid parameter value detected"
        for field, valid in TYPED_FIELDS.items():
            if field in user and user[field] not in valid:
                return f"{field} => Invalid parameter value detected"
        return None

    def update_all(self, users, as_json):
        """core_user_update_users as the real sites run it: each account on its own, no transaction. A
        warning names an account left as it was; a password the policy refuses breaks the reply off in
        invalidresponse after the call's other accounts were written (and its other warnings are lost)."""
        warnings, weak = [], False
        with self.lock:
            by_id = {user_id: name for name, user_id in self.ids.items()}
            for user in users:
                user_id = int(user["id"])
                name = by_id.get(user_id)

                def warn(code, message, user_id=user_id):
                    warnings.append({"item": "user", "itemid": user_id, "warningcode": code, "message": message})

                if name is None:
                    warn("invaliduserid", "Invalid user ID")
                    continue
                email = user.get("email")
                if email is not None and not EMAIL.match(email):
                    warn("useremailinvalid", "error/useremailinvalid")
                    continue
                if email is not None and email.lower() != self.users[name] and email.lower() in self.emails:
                    warn("useremailduplicate", "Duplicate address")
                    continue
                if user.get("username", name) != name and user["username"] in self.users:
                    warn("dmlwriteexception", "Error writing to database")
                    continue
                password = user.get("password")
                if password is not None and any(not rule(password) for rule, _ in PASSWORD_RULES):
                    weak = True
                    continue
                details = dict(self.details[name])
                details.update({key: value for key, value in user.items() if key != "id"})
                if email is not None:
                    self.emails.discard(self.users[name])
                    self.emails.add(email.lower())
                    self.users[name] = email.lower()
                self.details[name] = details
        if weak:
            exception = {"exception": "core\\exception\\invalid_response_exception", "errorcode": "invalidresponse",
                         "message": "Invalid response value detected"}
            if self.debug:
                exception["message"] += " (warnings => Invalid response value detected)"
                exception["debuginfo"] = "warnings => Invalid response value detected"
            return REPLIES["password-policy"].with_body(php_json(exception)) if as_json else xml_exception(exception)
        return REPLIES["success-with-password"].with_body(php_json({"warnings": warnings}))

    @staticmethod
    def form_problem(user):
        """What is wrong with the form of the account's parameters, as the site's debugging words it."""
        unknown = sorted(user.keys() - USER_FIELDS)
        if unknown:
            return f"Unexpected keys ({', '.join(unknown)}) detected in parameter array."
        for key in ("username", "firstname", "lastname", "email"):
            if key not in user:
                return f"Missing required key in single structure: {key}"
        for field in ("customfields", "preferences"):
            entries = user.get(field, {})
            if not isinstance(entries, dict):
                return f"{field} => Only arrays accepted. The bad value is: '{entries}'"
            for entry in entries.values():
                for key in LIST_KEYS[field]:
                    if key not in entry:
                        return f"Missing required key in single structure: {key}"
        auths = SITE_AUTHS | ELSEWHERE_AUTHS | REFUSED_AUTHS
        if SERVED_VERSION != "4.5":
            auths -= {"cas", "mnet"}
        typed = dict(TYPED_FIELDS, auth=auths)
        for field, valid in typed.items():
            if field in user and user[field] not in valid and not (field == "auth" and user[field] == ""):
                value = f'Invalid external api parameter: the value is "{user[field]}", the server was expecting ' \
                        f'"{field}" type'
                return f"{field} => Invalid parameter value detected ({value}): {value}"
        for field in INT_FIELDS:
            if field in user and not re.fullmatch(r"-?[0-9]+", user[field]):
                value = f'Invalid external api parameter: the value is "{user[field]}", the server was expecting ' \
                        '"int" type'
                return f"{field} => Invalid parameter value detected ({value}): {value}"
        if re.fullmatch(r"[a-z0-9_.@-]*", user["username"]) is None:
            value = f'Invalid external api parameter: the value is "{user["username"]}", the server was expecting ' \
                    '"username" type'
            return f"username => Invalid parameter value detected ({value}): {value}"
        return None

    def create(self, user, as_json, locked=False):
        """Makes one account: its reply, or with `locked` (inside a call of several) its new id."""
        for field in ("firstname", "lastname", "username"):
            if not user[field].strip():
                return self.error("username-exists", as_json, f"The field {field} cannot be blank")
        auth = user.get("auth", "manual")
        if auth == "" or auth in REFUSED_AUTHS:
            return self.error("username-exists", as_json, f"Invalid authentication type: {auth}")
        keeps_password = auth in SITE_AUTHS
        if keeps_password and user.get("createpassword") != "1" and "password" not in user:
            return self.error("username-exists", as_json,
                              "Invalid password: you must provide a password, or set createpassword.")
        email = user["email"]
        with contextlib.nullcontext() if locked else self.lock:
            if user["username"] in self.users:
                return self.error("username-exists", as_json, f"Username already exists: {user['username']}")
            if not EMAIL.match(email):
                return self.error("username-exists", as_json, f"Email address is invalid: {email}")
            if email.lower() in self.emails:
                return self.error("username-exists", as_json, f"Email address already exists: {email}")
            password = user.get("password", "")
            if user.get("createpassword") != "1" and keeps_password:
                broken = "".join(f"<div>{text}</div>" for rule, text in PASSWORD_RULES if not rule(password))
                if broken:
                    return self.policy_error(broken, as_json)
            self.users[user["username"]] = user["email"].lower()
            self.details[user["username"]] = user
            self.emails.add(user["email"].lower())
            new_id = self.next_id
            self.ids[user["username"]] = new_id
            self.next_id += 1
        if locked:
            return new_id
        if as_json:
            body = php_json([{"id": new_id, "username": user["username"]}])
            return REPLIES["success-with-password"].with_body(body)
        body = ('<?xml version="1.0" encoding="UTF-8" ?>\n<RESPONSE>\n<MULTIPLE>\n<SINGLE>\n'
                f'<KEY name="id"><VALUE>{new_id}</VALUE>\n</KEY>\n'
                f'<KEY name="username"><VALUE>{html.escape(user["username"])}</VALUE>\n</KEY>\n'
                '</SINGLE>\n</MULTIPLE>\n</RESPONSE>\n')
        return REPLIES["format-omitted-success"].with_body(body.encode())

    def error(self, name, as_json, detail=None):
        """The captured refusal `name`; with debugging on, `detail` is appended and given as debuginfo."""
        reply = REPLIES[name]
        if self.debug and name == "wsfunction-misspelt":
            reply = Reply.load(name, "4.5")  # 5.0 words it as 4.5 does with its debugging on
        exception = json.loads(reply.body)
        if self.debug and detail is not None:
            exception["message"] = f"{exception['message']} ({detail})"
            exception["debuginfo"] = detail
            reply = reply.with_body(php_json(exception))
        return reply if as_json else xml_exception(exception)

    def policy_error(self, broken, as_json):
        exception = {"exception": "core\\exception\\moodle_exception", "errorcode": broken,
                     "message": "error/" + broken}
        return REPLIES["password-policy"].with_body(php_json(exception)) if as_json else xml_exception(exception)


def parse_users(params):
    """The accounts of a call, in order, or None when its users parameters are not a list of accounts."""
    users = {}
    for name, value in params:
        match = USER_PARAM.fullmatch(name)
        listed = LIST_PARAM.fullmatch(name)
        if match:
            users.setdefault(int(match.group(1)), {})[match.group(2)] = value
        elif listed:
            index, field, place, key = listed.groups()
            entries = users.setdefault(int(index), {}).setdefault(field, {})
            if not isinstance(entries, dict):
                return None
            entries.setdefault(int(place), {})[key] = value
        elif name.startswith("users"):
            return None
    if sorted(users) != list(range(len(users))) or not users:
        return None
    return [users[i] for i in range(len(users))]


THEME_REVISION = 1797786903  # the number the site puts in its image URLs, changed as its caches are purged


def lookup_entry(user, user_id, identity, wwwroot):
    """An account as core_user_get_users_by_field lists it to a user who may read every account's details:
    the e-mail address when that user may see the accounts' identity (moodle/site:viewuseridentity, with
    the address among the site's identity fields, its default) or when the account shows it to everyone
    (maildisplay 1), and on 5.0 the first and last names beside the full name."""
    entry = {"id": user_id, "username": user["username"]}
    if SERVED_VERSION != "4.5":
        entry.update(firstname=user["firstname"], lastname=user["lastname"])
    entry["fullname"] = f"{user['firstname']} {user['lastname']}"
    if identity or user.get("maildisplay") == "1":
        entry["email"] = user["email"]
    image = f"{wwwroot}theme/image.php/boost/core/{THEME_REVISION}/u/"
    entry.update(department=user.get("department", ""), firstaccess=0, lastaccess=0, auth=user.get("auth", "manual"),
                 suspended=user.get("suspended") == "1", confirmed=True, lang=user.get("lang", "en"), theme=user.get("theme", ""),
                 timezone=user.get("timezone", "99"), mailformat=int(user.get("mailformat", "1")), trackforums=0,
                 profileimageurlsmall=image + "f2", profileimageurl=image + "f1")
    # Only the fields the site has, and only where the account holds a value.
    kept = [entry for _, entry in sorted(user.get("customfields", {}).items())
            if entry.get("type") in PROFILE_FIELDS and entry.get("value")]
    if kept:
        entry["customfields"] = [{"type": "text", "value": field["value"], "displayvalue": field["value"],
                                  "name": PROFILE_FIELDS[field["type"]], "shortname": field["type"]}
                                 for field in kept]
    return entry


def users_detail(problem):
    return f"users => Invalid parameter value detected ({problem}): {problem}"


def xml_exception(exception):
    """An exception as the site writes it when the request asks for no format (XML)."""
    lines = ['<?xml version="1.0" encoding="UTF-8" ?>', f'<EXCEPTION class="{html.escape(exception["exception"])}">',
             f'<ERRORCODE>{html.escape(exception["errorcode"])}</ERRORCODE>',
             f'<MESSAGE>{html.escape(exception["message"])}</MESSAGE>']
    if "debuginfo" in exception:
        lines.append(f'<DEBUGINFO>{html.escape(exception["debuginfo"])}</DEBUGINFO>')
    lines.append("</EXCEPTION>\n")
    return REPLIES["format-omitted-error"].with_body("\n".join(lines).encode())


ENCODED = {}  # compressed bodies already made, by (encoding, zeros, body)


def compress(encoding, data):
    if encoding == "gzip":
        return gzip.compress(data, compresslevel=6)
    if encoding == "deflate":
        return zlib.compress(data, 6)
    tool = {"br": ["brotli", "-c", "-q", "1"], "zstd": ["zstd", "-c", "-q"]}[encoding]
    return subprocess.run(tool, input=data, stdout=subprocess.PIPE, check=True).stdout


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nginx/1.22.1"
    sys_version = ""
    # Headers and body go out as separate writes; with Nagle's algorithm on, the body would wait for
    # the client's delayed acknowledgement of the headers (about 40 ms on Linux) on every request.
    disable_nagle_algorithm = True

    def log_message(self, *args):  # the request log below is the only record kept
        pass

    def handle(self):
        try:
            if isinstance(self.connection, ssl.SSLSocket):
                self.connection.do_handshake()
                if self.connection.selected_alpn_protocol() == "h2":
                    # This site speaks HTTP/1.1 only; a client that takes the HTTP/2 it offers is logged
                    # and cut off, as a test that offers it wants to know.
                    self.server.log_entry({"port": self.server.server_address[1], "alpn": "h2"})
                    return
            super().handle()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            pass

    def do_GET(self):
        self.body = b""
        self.lookup_mode, self.lose_call, self.lose_late, self.quote_passwords = "none", 0, False, False
        self.lose_step, self.lacks = 0, set()
        self.server.log_request(self)
        path, _, query = self.path.partition("?")
        self.route(path, query)

    def do_POST(self):
        self.lookup_mode, self.lose_call, self.lose_late, self.quote_passwords = "none", 0, False, False
        self.lose_step, self.lacks = 0, set()
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if 0 < length <= 1 << 20 else b""
        self.server.log_request(self)
        path, _, query = self.path.partition("?")
        self.route(path, query)

    def route(self, path, query):
        segments = path.split("/")
        first = segments[1] if len(segments) > 1 else ""
        rest = "/" + "/".join(segments[2:])
        if first == "redirects" and len(segments) > 2:
            return self.redirects(int(segments[2]), "/" + "/".join(segments[3:]), query)
        if first == "redirect-to" and len(segments) > 2:
            return self.send_reply(Reply(302, "Found", [("Location", urllib.parse.unquote(segments[2]))], b"", False))
        if first == "redirect-with" and len(segments) > 3:
            location = urllib.parse.unquote(segments[3])
            return self.send_reply(Reply(int(segments[2]), "Moved", [("Location", location)], b"", False))
        if first == "reply" and len(segments) > 4:
            return self.scripted(segments[2], segments[3], segments[4])
        if first == "gzip":
            self.compress = True
            return self.route(rest, query)
        if first == "trickle" and len(segments) > 2:
            return self.trickle(int(segments[2]) / 1000.0)
        if first == "silent":
            return time.sleep(self.server.lifetime)
        if first in ("large", "unterminated") and len(segments) > 2:
            return self.large(int(segments[2]), closed=first == "large")
        if first in ("cut", "close-after-headers", "reset"):
            return self.cut(first)
        if first == "chunked-cut":
            return self.chunked_cut()
        if first == "loop":
            return self.send_reply(Reply(302, "Found", [("Location", path + ("?" + query if query else ""))], b"",
                                         False))
        if first == "echo":
            quoted = html.escape(self.path + (" " + self.body.decode("latin-1") if self.body else ""))
            page = f"<html><body>Error for {quoted}</body></html>\n".encode()
            return self.send_reply(Reply(500, "Internal Server Error", [("Content-Type", "text/html")], page, False))
        if first == "bomb" and len(segments) > 3:
            return self.encoded(segments[2], int(segments[3]))
        if first == "deep" and len(segments) > 2:
            return self.encoded("gzip", 0, b'{"a":' + b"[" * int(segments[2]))
        if first == "lines" and len(segments) > 2:
            body = (b'{"exception":"x","errorcode":"invalidparameter","message":"m","debuginfo":"' +
                    b"\\n" * int(segments[2]) + b'"}')
            return self.encoded("gzip", 0, body)
        if first in ("lookup", "lookup-blind", "lookup-hidden"):
            self.lookup_mode = {"lookup": "full", "lookup-blind": "blind", "lookup-hidden": "hidden"}[first]
            return self.route(rest, query)
        if first == "lacks" and len(segments) > 2:
            self.lacks = set(urllib.parse.unquote(segments[2]).split(",")) - {""}
            return self.route("/" + "/".join(segments[3:]), query)
        if first == "lose-step" and len(segments) > 2:
            self.lose_step = int(segments[2])
            return self.route("/" + "/".join(segments[3:]), query)
        if first in ("lose", "lose-late") and len(segments) > 2:
            self.lose_call, self.lose_late = int(segments[2]), first == "lose-late"
            return self.route("/" + "/".join(segments[3:]), query)
        if first == "quote-passwords":
            self.quote_passwords = True
            return self.route(rest, query)
        if first in ("web-services-off", "rest-off"):
            return self.send_reply(REPLIES["web-services-off"])
        if first == "case" and len(segments) > 2 and re.fullmatch(r"[a-z-]+", segments[2]):
            return self.send_reply(Reply.load("cases/" + segments[2], "4.5"))
        if first == "captured" and len(segments) > 2:
            name = "/".join(segments[2:4]) if segments[2] == "debug-on" else segments[2]
            if re.fullmatch(r"(debug-on/)?[a-z-]+", name):
                return self.send_reply(Reply.load(name))
        creates = b"wsfunction=core_user_create_users" in self.body
        if creates:
            self.server.run_deferred()
        if creates and self.lose_late and self.loses_reply():
            self.server.deferred.append("&".join(part for part in (query, self.body.decode("latin-1")) if part))
            self.close_connection = True
            return None
        reply = self.site_reply(path, query)
        if self.loses_step_reply():
            self.close_connection = True
            return None
        if not self.lose_late and self.loses_reply():
            self.close_connection = True  # the site acted; its answer never leaves
            return None
        return self.send_reply(reply)

    def loses_reply(self):
        """Whether this is the create call whose reply is lost (counted from 1 over the site's life)."""
        if not self.lose_call or b"wsfunction=core_user_create_users" not in self.body:
            return False
        with self.server.log_lock:
            self.server.create_calls += 1
            return self.server.create_calls == self.lose_call

    def loses_step_reply(self):
        """Whether this is the call of a function that writes memberships whose reply is lost (counted from
        1 over the site's life, over all such functions)."""
        function = re.search(rb"(?:^|&)wsfunction=(\w+)", self.body)
        if not self.lose_step or not function or function.group(1).decode() not in memberships.WRITING:
            return False
        with self.server.log_lock:
            self.server.step_calls += 1
            return self.server.step_calls == self.lose_step

    def site_reply(self, path, query):
        if self.server.redirect_base:
            location = self.server.redirect_base.rstrip("/") + path + ("?" + query if query else "")
            return REPLIES["plain-http-redirect"], location
        if path != ENDPOINT:
            return REPLIES["wrong-path"]
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0]
        if host not in ("127.0.0.1", "[::1]"):
            return self.to_wwwroot(path, query)
        # The call's parameters, from the query string and the POST form alike.
        parameters = "&".join(part for part in (query, self.body.decode("latin-1")) if part)
        reply = self.server.site.answer(parameters, self.client_address[0], self.lookup_mode,
                                        self.server.base_url(self.server.scheme), self.lacks)
        return self.quoting_passwords(reply) if self.quote_passwords else reply

    def quoting_passwords(self, reply):
        """`reply` with the passwords of every account the site holds in its debuginfo, when it is a
        JSON refusal."""
        if not isinstance(reply, Reply) or not reply.body.startswith(b'{"exception"'):
            return reply
        site = self.server.site
        with site.lock:
            held = [details.get("password", "") for details in site.details.values()]
        exception = json.loads(reply.body)
        exception["debuginfo"] = "passwords held: " + " ".join(held)
        return reply.with_body(php_json(exception))

    def to_wwwroot(self, path, query):
        """The site's answer to a host name other than its own: a 303 to the same path and query
        (square brackets percent-encoded) under its wwwroot, with a "Redirect" page. Moodle 4.5 fails
        instead, with an empty 500, when the query holds a nested array (users[0][username]=...)."""
        if SERVED_VERSION == "4.5" and re.search(r"\[[^\]=&]*\]\[", urllib.parse.unquote(query)):
            return REPLIES["localhost-host-query"]
        # The site rebuilds the query from the parameters it read, each name and value percent-encoded
        # but for letters, digits and "-_.~" (a blank as %20, brackets as %5B and %5D).
        query = "&".join(urllib.parse.quote(name, safe="") + "=" + urllib.parse.quote(value, safe="")
                         for name, value in urllib.parse.parse_qsl(query, keep_blank_values=True))
        location = self.server.base_url("https").rstrip("/") + path + ("?" + query if query else "")
        reply = REPLIES["localhost-host"]
        body = re.sub(rb'href="[^"]*"', b'href="' + html.escape(location).encode() + b'"', reply.body)
        return reply.with_body(body), location

    def redirects(self, left, rest, query):
        if left <= 0:
            return self.route(rest, query)
        target = f"/redirects/{left - 1}{rest}" + ("?" + query if query else "")
        headers = [("Location", target), ("Set-Cookie", f"hop{left}=v{left}; Path=/"), ("Content-Type", "text/html")]
        self.send_reply(Reply(302, "Found", headers, b"<html>moved</html>\n", False))

    def scripted(self, status, content_type, body):
        types = urllib.parse.unquote(content_type)
        headers = [] if types == "-" else [("Content-Type", t) for t in types.split("\n")]
        self.send_reply(Reply(int(status), "Scripted", headers, urllib.parse.unquote_to_bytes(body), False))

    def encoded(self, encoding, zeros, body=None):
        """A 200 JSON reply sent with Content-Encoding ENCODING: BODY, or ZEROS zero bytes."""
        key = (encoding, zeros, body)
        if key not in ENCODED:
            ENCODED[key] = compress(encoding, body if body is not None else bytes(zeros))
        headers = [("Content-Type", "application/json"), ("Content-Encoding", encoding)]
        self.send_reply(Reply(200, "OK", headers, ENCODED[key], False))

    def trickle(self, interval):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "1000000")
        self.end_headers()
        deadline = time.monotonic() + self.server.lifetime
        while time.monotonic() < deadline:
            self.wfile.write(b" ")
            self.wfile.flush()
            time.sleep(interval)

    def large(self, size, closed=True):
        head, tail = b'[{"id":5,"username":"dedu","filler":"', b'"}]' if closed else b""
        filler = max(0, size - len(head) - len(tail))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(head) + filler + len(tail)))
        self.end_headers()
        self.wfile.write(head)
        block = b"x" * 65536
        while filler > 0:
            self.wfile.write(block[:min(filler, len(block))])
            filler -= min(filler, len(block))
        self.wfile.write(tail)

    def cut(self, how):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "100")
        self.end_headers()
        if how != "close-after-headers":
            self.wfile.write(b'[{"id":5,')
        self.wfile.flush()
        if how == "reset":
            # Closing with a zero linger time sends RST instead of FIN; the handler no longer owns the socket.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(self.connection.detach())
        self.close_connection = True

    def chunked_cut(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.write(b"9\r\n[{\"id\":5,\r\n")
        self.wfile.flush()
        self.close_connection = True

    def send_reply(self, reply):
        compress = getattr(self, "compress", False)
        self.compress = False
        location = None
        if isinstance(reply, tuple):
            reply, location = reply
        body = reply.body
        headers = list(reply.headers)
        if compress and "gzip" in (self.headers.get("Accept-Encoding") or ""):
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        self.send_response(reply.status, reply.reason)
        for name, value in headers:
            self.send_header(name, value)
        if location:
            self.send_header("Location", location)
        if reply.chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if body:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, site, lifetime, log, tls, redirect_base=None, tls10=False, offer_h2=False):
        super().__init__(("127.0.0.1", 0), Handler)
        self.site, self.lifetime, self.log, self.redirect_base = site, lifetime, log, redirect_base
        self.scheme = "https" if tls else "http"
        self.log_lock = threading.Lock()
        self.create_calls = 0
        self.step_calls = 0
        self.deferred = []  # the parameters of lost calls the site has not carried out yet
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            if tls10:
                context.set_ciphers("DEFAULT:@SECLEVEL=0")
                with warnings.catch_warnings():  # deprecated, which is the point of offering it
                    warnings.simplefilter("ignore", DeprecationWarning)
                    context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1
            if offer_h2:
                context.set_alpn_protocols(["h2", "http/1.1"])
            # The handshake runs in the request's thread, so a client that never speaks TLS holds up no one.
            self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def run_deferred(self):
        with self.log_lock:
            calls, self.deferred = self.deferred, []
        for parameters in calls:
            self.site.answer(parameters)

    def base_url(self, scheme):
        return f"{scheme}://127.0.0.1:{self.server_address[1]}/"

    def log_request(self, handler):
        if not self.log:
            return
        path, _, query = handler.path.partition("?")
        connection = handler.connection
        alpn = connection.selected_alpn_protocol() if isinstance(connection, ssl.SSLSocket) else None
        self.log_entry({"port": self.server_address[1], "line": handler.requestline, "method": handler.command,
                        "path": path, "query": query, "body": handler.body.decode("latin-1"),
                        "headers": [[n, v] for n, v in handler.headers.items()], "alpn": alpn})

    def log_entry(self, entry):
        if not self.log:
            return
        with self.log_lock, open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def main():
    parser = argparse.ArgumentParser(description="Stand-in Moodle site on 127.0.0.1 (tests and demos).")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve HTTPS with this certificate")
    parser.add_argument("--log", help="append one JSON line per request received to this file")
    parser.add_argument("--lifetime", type=float, default=300.0, help="seconds until it exits by itself")
    parser.add_argument("--exit-on-eof", action="store_true", help="exit when standard input closes")
    parser.add_argument("--debug", action="store_true", help="answer as a site with its debugging on")
    parser.add_argument("--tls10-only", action="store_true", help="offer TLS 1.0 and nothing newer")
    parser.add_argument("--without", action="append", default=[], metavar="FUNCTION",
                        help="answer as a site whose token's service lacks this function (again for more)")
    parser.add_argument("--offer-h2", action="store_true",
                        help="offer HTTP/2 in the TLS handshake (ALPN); a connection that takes it is logged and closed")
    parser.add_argument("--moodle", choices=sorted(VERSION_FOLDERS), default="4.5",
                        help="answer as this version of Moodle (default 4.5)")
    parser.add_argument("--memberships", metavar="FILE",
                        help="the site's courses, groups, cohorts and roles, as JSON (default: the site's sample "
                        "course math102 with its groups and cohort1; see memberships.py)")
    parser.add_argument("--lacks", action="append", default=[], metavar="CAPABILITY",
                        choices=sorted(memberships.CAPABILITIES),
                        help="the token's role lacks this capability (again for more)")
    parser.add_argument("--holdings", metavar="FILE",
                        help="write what the site holds (accounts, enrolments, role assignments, group and "
                        "cohort members, groups, cohorts) to this file as JSON, at the start and after each change")
    args = parser.parse_args()
    global SERVED_VERSION, REPLIES, LEFT_OUT
    LEFT_OUT = set(args.without)
    SERVED_VERSION = args.moodle
    REPLIES = load_replies()
    token = os.environ.get("STANDIN_TOKEN", "")
    if not token:
        sys.exit("serve.py: set STANDIN_TOKEN to the token the site accepts")
    holds = memberships.Memberships(memberships.load_seed(args.memberships), args.moodle, args.debug, args.lacks,
                                    args.holdings)
    holds.write_holdings({})
    site = Site(token, os.environ.get("STANDIN_NOCAP_TOKEN", ""), args.debug,
                {why: os.environ.get(name, "") for why, name in REFUSED_TOKENS.items()}, holds)

    servers = [Server(site, args.lifetime, args.log, args.tls, tls10=args.tls10_only, offer_h2=args.offer_h2)]
    lines = [servers[0].base_url("https" if args.tls else "http")]
    if args.tls:
        servers.append(Server(site, args.lifetime, args.log, None, redirect_base=lines[0]))
        lines.append(servers[1].base_url("http"))
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("\n".join(lines), flush=True)

    if args.exit_on_eof:
        threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    time.sleep(args.lifetime)
    os._exit(0)


if __name__ == "__main__":
    main()
