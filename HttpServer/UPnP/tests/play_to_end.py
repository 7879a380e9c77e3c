#!/usr/bin/python3
"""Chromium plays songs to their end, at 16 times their speed, and tells what it played.

    play_to_end.py PAGE URL...

For each URL, twice: as a page's audio element (PAGE, a page of the same server, holds it, as
the web application's player does) and as the document itself (what a browser shows for a
UPnP resource's URL). Prints one JSON line per play: the way, the URL, whether it ended, the
duration chromium reports and where playing ended, and any media error.
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
import kiv_browser  # noqa: E402

# Plays the element to its end; its facts once it ended, failed or 60 s passed.
PLAY = """(async (element) => {
  const done = new Promise(resolve => {
    element.addEventListener('ended', () => resolve('ended'));
    element.addEventListener('error', () => resolve('error'));
    setTimeout(() => resolve('timeout'), 60000);
  });
  element.muted = true;
  element.playbackRate = 16;
  await element.play();
  const how = await done;
  return {how: how, duration: element.duration, ended: element.currentTime,
          error: element.error ? element.error.code + ' ' + element.error.message : ''};
})(%s)"""


async def play(browser, expression):
    reply = await browser.call("Runtime.evaluate", {"expression": PLAY % expression, "returnByValue": True,
                                                    "awaitPromise": True, "userGesture": True})
    if "exceptionDetails" in reply:
        return {"how": "exception", "error": json.dumps(reply["exceptionDetails"])[:300]}
    return reply["result"].get("value")


async def main(page, urls):
    browser = await kiv_browser.Browser(timeout=90).start()
    try:
        for url in urls:
            await browser.load(page)
            result = await play(browser, "(() => { const a = document.createElement('audio'); a.src = %s; "
                                         "document.body.appendChild(a); return a; })()" % json.dumps(url))
            print(json.dumps(dict(way="page", url=url, **result)), flush=True)
            await browser.load(url)
            result = await play(browser, "document.querySelector('video, audio')")
            print(json.dumps(dict(way="document", url=url, **result)), flush=True)
    finally:
        await browser.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2:]))
