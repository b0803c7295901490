#!/usr/bin/env python3
"""The whole-road test's default browser: opens the sign-in address it is given, finds the page's
one form and sends it, as a user pressing the page's button would.

Usage: stub_browser.py LOG URL. Every step is written to LOG, the last line "sent: 200" when the
form went through. Like a browser it exits 0 whatever the page held (the program only learns
whether a browser started); the test reads LOG. Only loopback addresses are opened.
"""
import html.parser
import sys
import urllib.error
import urllib.parse
import urllib.request


class FormReader(html.parser.HTMLParser):
    """The forms of a page: their method, action and the named inputs with their values."""

    def __init__(self):
        super().__init__()
        self.forms = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"method": (a.get("method") or "get").lower(),
                               "action": a.get("action") or "", "fields": {}})
        elif self.forms and tag == "input" and a.get("name"):
            self.forms[-1]["fields"][a["name"]] = a.get("value") or ""


def visit(say, url):
    # The address carries the sign-in state; only its path is written down.
    parts = urllib.parse.urlsplit(url)
    say(f"opened {parts.scheme}://{parts.netloc}{parts.path}")
    if parts.scheme != "http" or not (parts.hostname or "").startswith("127."):
        say("refused: not a loopback http address")
        return
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            page = answer.read().decode("utf-8", "replace")
            base = answer.geturl()
    except (urllib.error.URLError, OSError) as e:
        say(f"page not read: {e}")
        return
    reader = FormReader()
    reader.feed(page)
    posts = [f for f in reader.forms if f["method"] == "post"]
    if len(posts) != 1:
        say(f"expected one form sent by POST, the page has {len(reader.forms)} form(s)"
            f" ({len(posts)} by POST): {page[:300]!r}")
        return
    form = posts[0]
    target = urllib.parse.urljoin(base, form["action"])
    say(f"form: POST {urllib.parse.urlsplit(target).path} fields {sorted(form['fields'])}")
    if "state" not in form["fields"]:
        say("the form has no state field")
        return
    request = urllib.request.Request(
        target, data=urllib.parse.urlencode(form["fields"]).encode(), method="POST",
        headers={"content-type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            say(f"sent: {answer.status}")
    except urllib.error.HTTPError as e:
        say(f"sent: refused {e.code} {e.read()[:200]!r}")
    except (urllib.error.URLError, OSError) as e:
        say(f"not sent: {e}")


def main():
    if len(sys.argv) != 3:
        print("usage: stub_browser.py LOG URL", file=sys.stderr)
        return 2
    with open(sys.argv[1], "a", encoding="utf-8") as log:
        def say(text):
            log.write(text + "\n")
            log.flush()

        try:
            visit(say, sys.argv[2])
        except Exception as e:  # a broken page is written down, never a browser that failed
            say(f"failed: {e!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
