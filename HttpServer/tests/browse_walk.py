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
fullsize SHOTS URL...: each photo URL opened as a page of its own: whether it loaded, the
  image's natural size and the network errors met on the way.
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import kiv_browser  # noqa: E402

STYLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web", "Styles")

LINKS = ("Array.from(document.querySelectorAll('a[href]')).filter(a => new URL(a.href).origin !== "
         "location.origin).map(a => a.getAttribute('href'))")


async def note_page(browser, result):
    """The page's title and its links to other origins, into result."""
    result["titles"].append(await browser.evaluate("document.title"))
    result["foreign"] += await browser.evaluate(LINKS)


def note_events(browser, result):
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
    """The browser (the test binary's chromium when KIV_CHROMIUM_DEVTOOLS names one) and
    whether it applies the stylesheets itself."""
    browser = await kiv_browser.Browser().start()
    try:
        native = await browser.applies_xslt(base + "/Browse")
        if not native:
            await browser.answer_xml_with_xslt(STYLES)
    except BaseException:
        await browser.close()
        raise
    return browser, native


async def walk(base, screen_name, artist, song_id, shots):
    browser, native = await open_browser(base)
    try:
        steps = []
        await browser.load(base + "/Browse")
        await browser.screenshot(os.path.join(shots, "1-buddies.png"))
        steps.append(await browser.location())
        for number, (selector, text) in enumerate([("a.library", screen_name), ("a.container", "All Artists"),
                                                   ("a.artist", artist)], start=2):
            await browser.click(selector, text)
            await browser.screenshot(os.path.join(shots, "%d-%s.png" % (number, selector[2:])))
            steps.append(await browser.location())
        href = await browser.evaluate(
            "Array.from(document.querySelectorAll('a.play')).map(a => a.getAttribute('href'))"
            ".find(h => %s === '' || h.endsWith('/' + %s))" % (json.dumps(str(song_id)), json.dumps(str(song_id))))
        digest = await browser.evaluate(
            "fetch(%s).then(r => r.arrayBuffer()).then(b => crypto.subtle.digest('SHA-256', b))"
            ".then(d => Array.from(new Uint8Array(d)).map(x => x.toString(16).padStart(2, '0')).join(''))"
            % json.dumps(href))
        return {"nativeXslt": native, "steps": steps, "play": href, "sha256": digest,
                "dialogs": browser.dialogs, "exceptions": browser.exceptions}
    finally:
        await browser.close()


async def xss(base, peer_id, list_name, shots):
    browser, native = await open_browser(base)
    pages = ["/Browse", "/Browse/Containers", "/Browse/Container/All%20Artists", "/Browse/Container/All%20Albums",
             "/Browse/Container/All%20Genres", "/Browse/Container/All%20Songs"]
    result = {"nativeXslt": native, "titles": [], "foreign": [], "pages": 0}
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
    browser, native = await open_browser(base)
    result = {"nativeXslt": native, "foreign": []}
    try:
        await browser.load("%s/Browse/Containers?peerId=%s" % (base, peer_id))
        await browser.click("a.container", "All Photos")
        result["all"] = await browser.evaluate(IMAGES)
        result["allIds"] = await browser.evaluate(PHOTO_IDS)
        await browser.screenshot(os.path.join(shots, "1-all-photos.png"))
        result["foreign"] += await browser.evaluate(LINKS)
        await browser.click("a#month")
        result["monthIds"] = await browser.evaluate(PHOTO_IDS)
        result["monthPage"] = await browser.evaluate("location.search")
        await browser.screenshot(os.path.join(shots, "2-last-month.png"))
        await browser.click("a#folders")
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
    browser, native = await open_browser(base)
    result = {"nativeXslt": native, "titles": [], "foreign": [], "pages": 0}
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
                "fullsize": (fullsize, None)}
    function, count = commands[command]
    result = asyncio.run(function(*sys.argv[2:] if count is None else sys.argv[2:2 + count]))
    print(json.dumps(result))


if __name__ == "__main__":
    main()
