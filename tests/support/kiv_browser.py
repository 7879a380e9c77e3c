#!/usr/bin/python3
"""Headless chromium driven over the DevTools protocol (python3-websockets): load a page,
read its DOM, click, take screenshots, and record JavaScript dialogs (dismissed at once),
console messages and exceptions.

With KIV_CHROMIUM_DEVTOOLS set (a running chromium's browser WebSocket address, as a test
binary's kivtest::SharedChromium gives it), each Browser opens its page in a browsing context
of its own there (no cookies, cache or storage shared) and disposes of it at close: a
chromium start costs seconds on a loaded machine. Without it each Browser starts its own.

The server sends a browser its pages as HTML (it applies the stylesheets itself), so the
browser runs with its default flags: no flag hides a banner about XSLT, and
`Browser.xslt_banner` tells whether the page shows one.

`kiv_browser.py dom URL [TEXT]` prints the page's DOM once its load event fired and, when TEXT
is given, once the DOM holds it (or the time-out passed). `kiv_browser.py chromium PROFILE_DIR
[FLAG...]` runs the chromium others attach to, with these flags and the extra ones (such as
--disable-features=XSLT: a browser without XSLT).
"""
import asyncio
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import websockets

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--window-size=1024,768"]
DEVTOOLS_VARIABLE = "KIV_CHROMIUM_DEVTOOLS"


def _temp_inside(profile):
    """The environment for a chromium whose temporary files (its singleton socket) go into its
    profile: a chromium killed under load leaves them there, removed with the profile."""
    return dict(os.environ, TMPDIR=profile)


class Browser:
    def __init__(self, chromium="chromium", timeout=20, devtools=None):
        """devtools: a running chromium's browser WebSocket address (default: the environment's
        KIV_CHROMIUM_DEVTOOLS; none starts a chromium of this Browser's own)."""
        self._devtools = devtools if devtools is not None else os.environ.get(DEVTOOLS_VARIABLE)
        self._profile = None
        self._process = None
        if not self._devtools:
            self._profile = tempfile.mkdtemp(prefix="kiv-browser-")
            self._process = subprocess.Popen(
                [chromium, *FLAGS, "--remote-debugging-port=0", "--user-data-dir=" + self._profile, "about:blank"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=_temp_inside(self._profile))
        self._timeout = timeout
        self._context = None
        self._socket = None
        self._reader = None
        self._next_id = 0
        self._pending = {}
        self._events = []
        self._waiters = []
        self.dialogs = []
        self.console = []
        self.exceptions = []

    async def _own_chromium_address(self):
        port_file = os.path.join(self._profile, "DevToolsActivePort")
        deadline = time.monotonic() + self._timeout
        while not os.path.exists(port_file) or len(open(port_file).read().split("\n")) < 2:
            if time.monotonic() > deadline or self._process.poll() is not None:
                raise RuntimeError("chromium did not start")
            await asyncio.sleep(0.05)
        port, path = open(port_file).read().split("\n")[:2]
        return "ws://127.0.0.1:%s%s" % (port, path)

    async def start(self):
        """This Browser's page; on failure nothing of it is left running."""
        try:
            address = self._devtools or await self._own_chromium_address()
            self._socket = await websockets.connect(address, max_size=None)
            self._reader = asyncio.create_task(self._read())
            target = {"url": "about:blank"}
            if self._devtools:
                self._context = (await self._call("Target.createBrowserContext"))["browserContextId"]
                target["browserContextId"] = self._context
            target = await self._call("Target.createTarget", target)
            attached = await self._call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})
            self._session = attached["sessionId"]
            for domain in ("Page", "Runtime"):
                await self.call(domain + ".enable")
        except BaseException:
            await self.close()
            raise
        return self

    async def close(self):
        if self._context:
            # The shared chromium goes on; only this Browser's context and page go.
            try:
                await self._call("Target.disposeBrowserContext", {"browserContextId": self._context})
            except Exception:
                pass
        elif self._socket is not None:
            try:
                await self._call("Browser.close")
            except Exception:
                pass
        elif self._process is not None:
            self._process.terminate()
        if self._reader is not None:
            self._reader.cancel()
        if self._socket is not None:
            await self._socket.close()
        if self._process is not None:
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        if self._profile is not None:
            shutil.rmtree(self._profile, ignore_errors=True)

    async def xslt_banner(self):
        """True when chromium put its XSLT deprecation banner, or its notice that it cannot
        format an XSLT document, on the page."""
        return await self.evaluate(
            "document.querySelector('xslt-warning-banner') !== null || "
            "(document.body !== null && document.body.innerText.includes('It uses XSLT'))")

    async def _read(self):
        async for text in self._socket:
            message = json.loads(text)
            if "id" in message and message["id"] in self._pending:
                self._pending.pop(message["id"]).set_result(message)
                continue
            method = message.get("method", "")
            params = message.get("params", {})
            if method == "Page.javascriptDialogOpening":
                self.dialogs.append(params.get("message", ""))
                asyncio.ensure_future(self.call("Page.handleJavaScriptDialog", {"accept": False}))
            elif method == "Runtime.consoleAPICalled":
                self.console.append(" ".join(str(a.get("value", a.get("description", ""))) for a in params["args"]))
            elif method == "Runtime.exceptionThrown":
                self.exceptions.append(params["exceptionDetails"].get("text", ""))
            self._events.append(message)
            for waiter in list(self._waiters):
                if waiter[0] == method and not waiter[1].done():
                    waiter[1].set_result(params)

    async def _call(self, method, params=None, session=None):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        future = asyncio.get_event_loop().create_future()
        self._pending[self._next_id] = future
        await self._socket.send(json.dumps(message))
        reply = await asyncio.wait_for(future, self._timeout)
        if "error" in reply:
            raise RuntimeError("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    async def call(self, method, params=None):
        return await self._call(method, params, self._session)

    def _wait_for(self, method):
        future = asyncio.get_event_loop().create_future()
        self._waiters.append((method, future))
        return future

    async def load(self, url):
        loaded = self._wait_for("Page.loadEventFired")
        await self.call("Page.navigate", {"url": url})
        await asyncio.wait_for(loaded, self._timeout)

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                      "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("evaluate: %s" % result["exceptionDetails"].get("text"))
        return result["result"].get("value")

    async def click(self, selector, text=None):
        """Clicks the first element the selector finds (whose text is text, when given) and
        waits for the page it opens."""
        loaded = self._wait_for("Page.loadEventFired")
        found = await self.evaluate(
            "(() => { const e = Array.from(document.querySelectorAll(%s)).find(e => %s === null || "
            "e.textContent.trim() === %s); if (!e) return false; e.click(); return true; })()"
            % (json.dumps(selector), json.dumps(text), json.dumps(text)))
        if not found:
            raise RuntimeError("nothing matches " + selector)
        await asyncio.wait_for(loaded, self._timeout)

    async def location(self):
        return await self.evaluate("location.href")

    async def screenshot(self, path):
        shot = await self.call("Page.captureScreenshot", {"format": "png"})
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))

    async def dom(self, until=None):
        """The page's DOM, once it holds `until` (when given) or the time-out passed."""
        if until:
            await self.evaluate(
                "new Promise(resolve => { const found = () => document.documentElement.outerHTML.includes(%s); "
                "if (found()) return resolve(true); const watch = new MutationObserver(() => { if (found()) "
                "{ watch.disconnect(); resolve(true); } }); watch.observe(document, {subtree: true, childList: "
                "true, characterData: true}); setTimeout(() => { watch.disconnect(); resolve(false); }, %d); })"
                % (json.dumps(until), int(self._timeout * 1000 / 2)))
        return await self.evaluate("document.documentElement.outerHTML")


async def _print_dom(url, until):
    browser = await Browser().start()
    try:
        await browser.load(url)
        print(await browser.dom(until))
    finally:
        await browser.close()


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "chromium":
        # Becomes the shared chromium (same process): it prints "DevTools listening on ws://...".
        os.makedirs(sys.argv[2], exist_ok=True)
        os.execvpe("chromium", ["chromium", *FLAGS, *sys.argv[3:], "--remote-debugging-port=0",
                                "--remote-debugging-address=127.0.0.1", "--user-data-dir=" + sys.argv[2], "about:blank"],
                   _temp_inside(sys.argv[2]))
    if len(sys.argv) not in (3, 4) or sys.argv[1] != "dom":
        sys.exit("usage: kiv_browser.py dom URL [TEXT] | kiv_browser.py chromium PROFILE_DIR [FLAG...]")
    asyncio.run(_print_dom(sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None))


if __name__ == "__main__":
    main()
