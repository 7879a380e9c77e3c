#!/usr/bin/python3
"""The browse pages in headless chromium (tests/support/kiv_browser.py; the test binary's
chromium when KIV_CHROMIUM_DEVTOOLS names one). Prints one JSON line.

walk BASE SCREEN_NAME ARTIST SONG_ID SHOTS: buddies -> the buddy's library -> All Artists ->
  the artist -> its songs -> the song's play link (an empty SONG_ID: the first one), whose
  bytes' SHA-256 is reported.
xss BASE PEER_ID LIST SHOTS: every page of a buddy whose names are hostile: dialogs, console
  lines, the title and every link's origin are reported; then the list named LIST is opened
  from the library page.
photos BASE PEER_ID ARTIST SHOTS: the library -> All Photos (every thumbnail's natural width) ->
  its last-month window -> the folders by clicking (top, then each folder named by FOLDERS,
  comma-separated, in the environment) -> the search form filled with ARTIST and submitted.
photoxss BASE PEER_ID TERM SHOTS: every photo page of a buddy with hostile photo texts and
  folder names, and a search for TERM: dialogs, console lines, titles and foreign links.
compare BASE PLAIN_DEVTOOLS PAGES: each page of the JSON list PAGES (paths with their query)
  as this chromium renders its XML with its stylesheet (format=html), as the server sends
  it to this chromium, and as the server sends it to the chromium without XSLT at
  PLAIN_DEVTOOLS: the text, the links, the title, the search boxes and whether a banner
  about XSLT shows.
names BASE PEER_ID SHOTS: All Songs of a buddy whose tags would move a path: each song's
  artist, album and genre link (null: none), then every link clicked from that page: the
  path the browser went to, the heading and the songs of the page it opened; then the top
  photo folders' names and the paths their links go to.
fullsize SHOTS URL...: each photo URL opened as a page of its own: whether it loaded, the
  image's natural size and the network errors met on the way.
Every walk reports "banners": the pages that showed chromium's banner about XSLT.
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
import kiv_browser  # noqa: E402

LINKS = ("Array.from(document.querySelectorAll('a[href]')).filter(a => new URL(a.href).origin !== "
         "location.origin).map(a => a.getAttribute('href'))")


async def note_banner(browser, result):
    """The page into result's "banners" when chromium shows its banner about XSLT."""
    if await browser.xslt_banner():
        result.setdefault("banners", []).append(await browser.location())


async def note_page(browser, result):
    """The page's title and its links to other origins, into result."""
    result["titles"].append(await browser.evaluate("document.title"))
    result["foreign"] += await browser.evaluate(LINKS)
    await note_banner(browser, result)


def note_events(browser, result):
    result.setdefault("banners", [])
    result["dialogs"] = browser.dialogs
    result["console"] = browser.console
    result["exceptions"] = browser.exceptions
    return result


async def submit_search(browser, field, text):
    """Fills one box of the page's search form and sends it as a user would."""
    loaded = browser._wait_for("Page.loadEventFired")
    await browser.evaluate("(() => { const f = document.getElementById('search'); "
                           "f.elements[%s].value = %s; f.querySelector('button').click(); })()"
                           % (json.dumps(field), json.dumps(text)))
    await asyncio.wait_for(loaded, 20)


async def open_browser(base):
    """The browser: the test binary's chromium when KIV_CHROMIUM_DEVTOOLS names one."""
    del base
    return await kiv_browser.Browser().start()


async def walk(base, screen_name, artist, song_id, shots):
    browser = await open_browser(base)
    try:
        steps = []
        result = {}
        await browser.load(base + "/Browse")
        await browser.screenshot(os.path.join(shots, "1-buddies.png"))
        steps.append(await browser.location())
        await note_banner(browser, result)
        for number, (selector, text) in enumerate([("a.library", screen_name), ("a.container", "All Artists"),
                                                   ("a.artist", artist)], start=2):
            await browser.click(selector, text)
            await browser.screenshot(os.path.join(shots, "%d-%s.png" % (number, selector[2:])))
            steps.append(await browser.location())
            await note_banner(browser, result)
        href = await browser.evaluate(
            "Array.from(document.querySelectorAll('a.play')).map(a => a.getAttribute('href'))"
            ".find(h => %s === '' || h.endsWith('/' + %s))" % (json.dumps(str(song_id)), json.dumps(str(song_id))))
        digest = await browser.evaluate(
            "fetch(%s).then(r => r.arrayBuffer()).then(b => crypto.subtle.digest('SHA-256', b))"
            ".then(d => Array.from(new Uint8Array(d)).map(x => x.toString(16).padStart(2, '0')).join(''))"
            % json.dumps(href))
        result.update({"steps": steps, "play": href, "sha256": digest})
        return note_events(browser, result)
    finally:
        await browser.close()


async def xss(base, peer_id, list_name, shots):
    browser = await open_browser(base)
    pages = ["/Browse", "/Browse/Containers", "/Browse/Container/All%20Artists", "/Browse/Container/All%20Albums",
             "/Browse/Container/All%20Genres", "/Browse/Container/All%20Songs"]
    result = {"titles": [], "foreign": [], "pages": 0}
    seen = set()
    try:
        for number, page in enumerate(pages):
            await browser.load("%s%s?peerId=%s&count=100&start=0" % (base, page, peer_id))
            await browser.screenshot(os.path.join(shots, "xss-%d.png" % number))
            await note_page(browser, result)
            # Every set page linked from here.
            for href in await browser.evaluate("Array.from(document.querySelectorAll("
                                               "'a.artist, a.album, a.genre, a.container')).map(a => a.href)"):
                # The photo pages are not this walk's.
                if href in seen or "/All%20Photos" in href:
                    continue
                seen.add(href)
                await browser.load(href)
                await note_page(browser, result)
                result["pages"] += 1
        await browser.load("%s/Browse/Containers?peerId=%s" % (base, peer_id))
        await browser.click("a.container", list_name)
        await browser.screenshot(os.path.join(shots, "xss-list.png"))
        result["listPage"] = await browser.evaluate("location.pathname")
        result["listSongs"] = await browser.evaluate("document.querySelectorAll('tr.song').length")
        return note_events(browser, result)
    finally:
        await browser.close()


# Waits for every image of the page, then gives each one's src and natural width.
IMAGES = ("Promise.all(Array.from(document.images).map(i => i.complete ? null : new Promise(r => "
          "{ i.onload = r; i.onerror = r; }))).then(() => Array.from(document.images).map(i => "
          "[i.getAttribute('src'), i.naturalWidth]))")

PHOTO_IDS = ("Array.from(document.querySelectorAll('img.thumbnail')).map(i => "
             "i.getAttribute('src').split('?')[0].split('/').pop().split('.')[0])")


async def photos(base, peer_id, artist, shots):
    browser = await open_browser(base)
    result = {"foreign": []}
    try:
        await browser.load("%s/Browse/Containers?peerId=%s" % (base, peer_id))
        await browser.click("a.container", "All Photos")
        await note_banner(browser, result)
        result["all"] = await browser.evaluate(IMAGES)
        result["allIds"] = await browser.evaluate(PHOTO_IDS)
        await browser.screenshot(os.path.join(shots, "1-all-photos.png"))
        result["foreign"] += await browser.evaluate(LINKS)
        await browser.click("a#month")
        result["monthIds"] = await browser.evaluate(PHOTO_IDS)
        result["monthPage"] = await browser.evaluate("location.search")
        await browser.screenshot(os.path.join(shots, "2-last-month.png"))
        await browser.click("a#folders")
        await note_banner(browser, result)
        result["top"] = await browser.evaluate(
            "Array.from(document.querySelectorAll('a.folder')).map(a => a.textContent.trim())")
        await browser.screenshot(os.path.join(shots, "3-folders.png"))
        result["foreign"] += await browser.evaluate(LINKS)
        for number, folder in enumerate(os.environ.get("FOLDERS", "").split(","), start=4):
            await browser.click("a.folder", folder)
            await browser.screenshot(os.path.join(shots, "%d-folder.png" % number))
            result["foreign"] += await browser.evaluate(LINKS)
        result["folderPath"] = await browser.evaluate("location.pathname")
        result["folderIds"] = await browser.evaluate(PHOTO_IDS)
        result["folderImages"] = await browser.evaluate(IMAGES)
        result["parent"] = await browser.evaluate("document.getElementById('parent').getAttribute('href')")
        await submit_search(browser, "artist", artist)
        await browser.screenshot(os.path.join(shots, "6-search.png"))
        await note_banner(browser, result)
        result["searchHeading"] = await browser.evaluate("document.querySelector('.title').textContent")
        result["searchBoxes"] = await browser.evaluate(BOXES)
        result["searchPage"] = await browser.evaluate("location.pathname + location.search")
        result["searchSongs"] = await browser.evaluate(
            "Array.from(document.querySelectorAll('tr.song a.play')).map(a => a.textContent.trim())")
        result["searchPlaylists"] = await browser.evaluate(
            "Array.from(document.querySelectorAll('a.playlist')).map(a => a.getAttribute('href'))")
        result["foreign"] += await browser.evaluate(LINKS)
        return note_events(browser, result)
    finally:
        await browser.close()


async def photoxss(base, peer_id, term, shots):
    browser = await open_browser(base)
    result = {"titles": [], "foreign": [], "pages": 0}
    seen = set()
    try:
        queue = ["%s/Browse/Container/All%%20Photos?peerId=%s" % (base, peer_id),
                 "%s/Browse/Container/All%%20Photos?peerId=%s&LastYear=1" % (base, peer_id),
                 "%s/Browse/Photos?peerId=%s" % (base, peer_id)]
        while queue and result["pages"] < 20:
            url = queue.pop(0)
            if url in seen:
                continue
            seen.add(url)
            await browser.load(url)
            await browser.screenshot(os.path.join(shots, "photoxss-%d.png" % result["pages"]))
            result["pages"] += 1
            await note_page(browser, result)
            queue += await browser.evaluate("Array.from(document.querySelectorAll('a.folder, a#parent'))"
                                            ".map(a => a.href)")
        await browser.load("%s/Browse/Containers?peerId=%s" % (base, peer_id))
        await submit_search(browser, "song", term)
        await browser.screenshot(os.path.join(shots, "photoxss-search.png"))
        await note_page(browser, result)
        result["searchHeading"] = await browser.evaluate("document.querySelector('.title').textContent")
        return note_events(browser, result)
    finally:
        await browser.close()


# What a reader sees of a page and where it leads: its text, and every link, image,
# script, style and form target.
SEEN = ("({text: document.body ? document.body.innerText : null, title: document.title, "
        "links: Array.from(document.querySelectorAll('[href], [src], form[action]')).map(e => e.localName + ' ' + "
        "(e.getAttribute('href') || e.getAttribute('src') || e.getAttribute('action'))), "
        "html: document.documentElement.localName === 'html' && document.contentType === 'text/html'})")
BOXES = "Array.from(document.querySelectorAll('form#search input[type=text]')).map(i => i.name + '=' + i.value)"


async def seen(browser, url):
    await browser.load(url)
    page = await browser.evaluate(SEEN)
    page["banner"] = await browser.xslt_banner()
    page["boxes"] = await browser.evaluate(BOXES)
    page["heading"] = await browser.evaluate("(document.querySelector('.title') || {}).textContent || ''")
    return page


def differences(name, client, server, plain):
    """What the server's HTML (to chromium, and to chromium without XSLT) shows otherwise
    than chromium's own rendering of the XML. A search's title is the server's own."""
    found = []
    for form, page in (("server", server), ("plain", plain)):
        if page["banner"]:
            found.append("%s %s: banner" % (name, form))
        if not page["html"]:
            found.append("%s %s: not an HTML document" % (name, form))
        for key in ("links", "title"):
            if page[key] != client[key]:
                found.append("%s %s: %s %r != %r" % (name, form, key, page[key], client[key]))
        text, expected = page["text"], client["text"]
        if name.startswith("/Search"):
            text = (text or "").replace(page["heading"], "", 1)
            expected = (expected or "").replace(client["heading"], "", 1)
        if text != expected:
            found.append("%s %s: text %r != %r" % (name, form, text, expected))
    if server["heading"] != plain["heading"] or server["boxes"] != plain["boxes"]:
        found.append("%s: the two browsers differ: %r %r" % (name, server, plain))
    return found


async def compare(base, plain_devtools, pages):
    browser = await kiv_browser.Browser().start()
    plain = await kiv_browser.Browser(devtools=plain_devtools).start()
    result = {"mismatches": [], "pages": 0, "clientBanners": 0}
    try:
        for page in json.loads(pages):
            url = base + page
            client = await seen(browser, url + ("&" if "?" in url else "?") + "format=html")
            server = await seen(browser, url)
            plain_page = await seen(plain, url)
            result["pages"] += 1
            result["clientBanners"] += 1 if client["banner"] else 0
            result["mismatches"] += differences(page, client, server, plain_page)
            if page.startswith("/Search"):
                result["searchHeading"] = server["heading"]
                result["searchBoxes"] = server["boxes"]
                result["clientSearchHeading"] = client["heading"]
        result["dialogs"] = browser.dialogs + plain.dialogs
        result["exceptions"] = browser.exceptions + plain.exceptions
        return result
    finally:
        await plain.close()
        await browser.close()


ROWS = ("Array.from(document.querySelectorAll('tr.song')).map(r => [r.querySelector('a.play').textContent.trim()]"
        ".concat(['a.artist', 'a.album', 'a.genre'].map(s => { const a = r.querySelector(s); "
        "return a ? a.getAttribute('href') : null; })))")


async def names(base, peer_id, shots):
    browser = await open_browser(base)
    songs = "%s/Browse/Container/All%%20Songs?peerId=%s&count=100&start=0" % (base, peer_id)
    result = {"rows": [], "opened": []}
    try:
        await browser.load(songs)
        await browser.screenshot(os.path.join(shots, "names-songs.png"))
        result["rows"] = await browser.evaluate(ROWS)
        hrefs = sorted({href for row in result["rows"] for href in row[1:] if href is not None})
        for number, href in enumerate(hrefs):
            await browser.load(songs)
            loaded = browser._wait_for("Page.loadEventFired")
            await browser.evaluate("Array.from(document.querySelectorAll('a')).find(a => a.getAttribute('href') === "
                                   "%s).click()" % json.dumps(href))
            await asyncio.wait_for(loaded, 20)
            await browser.screenshot(os.path.join(shots, "names-%d.png" % number))
            result["opened"].append({
                "href": href,
                "path": await browser.evaluate("location.pathname"),
                "heading": await browser.evaluate("(document.querySelector('.title') || {}).textContent || null"),
                "songs": await browser.evaluate("Array.from(document.querySelectorAll('tr.song a.play'))"
                                                ".map(a => a.textContent.trim())")})
        await browser.load("%s/Browse/Photos?peerId=%s" % (base, peer_id))
        result["folders"] = await browser.evaluate("Array.from(document.querySelectorAll('a.folder'))"
                                                   ".map(a => [a.textContent.trim(), new URL(a.href).pathname])")
        return note_events(browser, result)
    finally:
        await browser.close()


async def fullsize(shots, *urls):
    browser = await kiv_browser.Browser().start()
    result = {"pages": []}
    try:
        await browser.call("Network.enable")
        for number, url in enumerate(urls):
            start = len(browser._events)
            page = {"url": url, "loaded": True, "size": ""}
            try:
                await browser.load(url)
                page["size"] = await browser.evaluate(
                    "document.images.length ? document.images[0].naturalWidth + 'x' + "
                    "document.images[0].naturalHeight : ''")
                await browser.screenshot(os.path.join(shots, "fullsize-%d.png" % number))
            except asyncio.TimeoutError:
                page["loaded"] = False
            page["failed"] = [e["params"].get("errorText") for e in browser._events[start:]
                              if e.get("method") == "Network.loadingFailed"]
            result["pages"].append(page)
        return note_events(browser, result)
    finally:
        await browser.close()


def main():
    command = sys.argv[1]
    commands = {"walk": (walk, 5), "xss": (xss, 4), "photos": (photos, 4), "photoxss": (photoxss, 4),
                "compare": (compare, 3), "names": (names, 3), "fullsize": (fullsize, None)}
    function, count = commands[command]
    result = asyncio.run(function(*sys.argv[2:] if count is None else sys.argv[2:2 + count]))
    print(json.dumps(result))


if __name__ == "__main__":
    main()
