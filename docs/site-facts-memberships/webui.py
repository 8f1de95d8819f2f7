#!/usr/bin/env python3
"""Reads, as the site's administrator through the web pages, where each setting the token's user needs lives:
the breadcrumb (the menu path) and title of each page, and the items listed on the admin categories.
   webui.py SITE_DIR OUT_FILE
The administrator's password is read from SITE_DIR/admin-password (0600) and sent only in the login POST body.
The login sets the administrator's access times and queues a sign-in notice; webui-cleanup.php (run by all.sh
after it) takes those back."""
import html, http.cookiejar, json, re, ssl, sys, urllib.parse, urllib.request

site, out = sys.argv[1], sys.argv[2]
env = dict(l.strip().split('=', 1) for l in open(f'{site}/site.env') if '=' in l)
BASE = f'https://127.0.0.1:{env["HTTPS_PORT"]}'
CTX = ssl.create_default_context(cafile=f'{env["TLS_DIR"]}/ca.pem')
jar = http.cookiejar.CookieJar()
op = urllib.request.build_opener(urllib.request.HTTPSHandler(context=CTX), urllib.request.HTTPCookieProcessor(jar))
log = open(out, 'a')


def get(path, data=None):
    with op.open(BASE + path, data=urllib.parse.urlencode(data).encode() if data else None, timeout=60) as r:
        return r.geturl(), r.read().decode('utf-8', 'replace')


def text(s):
    return re.sub(r'\s+', ' ', html.unescape(re.sub(r'<[^>]+>', ' ', s))).strip()


def crumbs(page):
    m = re.search(r'<ol class="breadcrumb[^"]*"[^>]*>(.*?)</ol>', page, re.S)
    if not m: return '(no breadcrumb)'
    return ' > '.join(t for t in (text(x) for x in re.findall(r'<li[^>]*>(.*?)</li>', m.group(1), re.S)) if t)


def title(page):
    m = re.search(r'<title>(.*?)</title>', page, re.S)
    return text(m.group(1)) if m else ''


# An admin page first: the login then returns there instead of building the administrator's dashboard.
_, page = get('/admin/roles/manage.php')
token = re.search(r'name="logintoken" value="([^"]+)"', page).group(1)
pw = open(f'{site}/admin-password').read().strip()
url, page = get('/login/index.php', {'username': 'admin', 'password': pw, 'logintoken': token, 'anchor': ''})
del pw
sesskey = re.search(r'"sesskey":"([^"]+)"', page)
log.write(f'=== {env["SITE_NAME"]} ({env["VERSION"]}): logged in: {sesskey is not None}\n')
pages = sys.argv[3:] or [
    '/admin/search.php?query=define+roles', '/admin/roles/manage.php', '/admin/roles/define.php?action=add',
    '/admin/roles/allow.php?mode=assign', '/admin/roles/assign.php?contextid=1', '/admin/roles/check.php?contextid=1',
    '/admin/category.php?category=roles', '/admin/category.php?category=webservicesettings',
    '/admin/settings.php?section=webservicesoverview', '/admin/settings.php?section=externalservices',
    '/admin/webservice/tokens.php', '/admin/settings.php?section=webservicetokens', '/admin/settings.php?section=manage_enrol_plugins',
    '/admin/settings.php?section=enrolsettingsmanual', '/cohort/index.php', '/course/management.php']
for p in pages:
    try:
        url, page = get(p)
        log.write(f'{p}\n    title: {title(page)}\n    breadcrumb: {crumbs(page)}\n')
        if 'category.php' in p:
            items = [text(x) for x in re.findall(r'<h2[^>]*>(.*?)</h2>|<a[^>]*href="[^"]*(?:settings|roles|webservice|tokens)[^"]*"[^>]*>(.*?)</a>', page, re.S)
                     for x in x if x]
            log.write('    links: ' + ' | '.join(dict.fromkeys(i for i in items if i)) + '\n')
    except Exception as e:
        log.write(f'{p}\n    failed: {e!r}\n')
if sesskey:
    get(f'/login/logout.php?sesskey={sesskey.group(1)}')
    log.write('logged out\n')
