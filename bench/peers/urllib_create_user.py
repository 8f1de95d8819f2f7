#!/usr/bin/env python3
"""The same provisioning job written the way an operator might script it: Python's urllib.

Usage: MOODLE_TOKEN=... urllib_create_user.py SITE EMAIL CAFILE
"""
import gzip
import http.cookiejar
import json
import os
import ssl
import sys
import urllib.parse
import urllib.request


def main():
    site, email, cafile = sys.argv[1], sys.argv[2], sys.argv[3]
    if not site.endswith("/"):
        site += "/"
    form = "&".join([
        "wstoken=" + os.environ["MOODLE_TOKEN"], "wsfunction=core_user_create_users", "moodlewsrestformat=json",
        "users[0][firstname]=Dedu", "users[0][lastname]=Viziva",
        "users[0][email]=" + urllib.parse.quote_plus(email, safe="-_.~"), "users[0][username]=dedu",
        "users[0][createpassword]=1"])
    context = ssl.create_default_context(cafile=cafile)
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=context),
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    # A POST of the form, as moodle sends it: urllib's redirect handler would turn it into a GET, but
    # the stand-in answers this URL without redirects.
    request = urllib.request.Request(site + "webservice/rest/server.php", data=form.encode(), headers={
        "Dnt": "1", "Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
        "User-Agent": "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/603.3.4 (KHTML, like Gecko) "
                      "Version/10.1.2 Safari/603.3.4",
        "Upgrade-Insecure-Requests": "1", "Accept-Language": "en-au", "Accept-Encoding": "gzip"})
    try:
        with opener.open(request, timeout=16) as reply:
            body = reply.read()
            if reply.headers.get("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
    except Exception as e:  # noqa: BLE001 - any failure ends the run the same way
        print()
        sys.exit(f"panic: {e}")
    text = body.decode("utf-8", "replace").strip()
    print(text)
    try:
        records = json.loads(text)
        if not (isinstance(records, list) and len(records) == 1 and isinstance(records[0]["id"], int)):
            raise ValueError("not one account")
    except Exception as e:  # noqa: BLE001
        sys.exit(f"panic: Server returned unexpected response. {e}")


if __name__ == "__main__":
    main()
