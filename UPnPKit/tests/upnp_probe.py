#!/usr/bin/env python3
"""A UPnP control point for the tests: GSSDP's ResourceBrowser and GUPnP's ControlPoint on
one interface. Prints one JSON object a line; reads commands from stdin, or from the file (a
FIFO) named by --commands (when it ends, the probe runs until it is stopped):
  rescan       search again
  quit         end
  {"do": ..., "tag": T, ...}   a JSON command for a device found (by UDN or friendly name,
               "device"); its answer is one line {"event": <do>, "tag": T, ...}:
    browse     "id", "flag" (BrowseDirectChildren), "start", "count", "filter" (*), "sort"
    search     "container", "criteria", "start", "count", "filter", "sort"
               both answer "ok", "code", "message", "number", "total", "update", "result"
               (the DIDL text, only with "raw": true), "resultBytes" (its UTF-8 length)
               and "objects" (GUPnP-AV's reading)
    page       browse (or "criteria": search) by "size" (0: RequestedCount 0), each page
               from what came, until TotalMatches: "pages", "total"
               (the last page's), "totals" (distinct TotalMatches seen), "ids", "overfull"
               (pages longer than asked), "maxResultBytes", "seconds"
    subscribe / unsubscribe   the ContentDirectory's events; each arrives as
               {"event": "notify", "device": UDN, "variable": ..., "value": ..., "at": seconds};
               unsubscribe also sends the UNSUBSCRIBE GUPnP 1.6 never does
    settle     answered once GLib has run what was already pending, GUPnP's queued
               notifications included: "notified", the notify events of the device since
               its last subscribe (GUPnP answers 200 to, and drops, an initial event that
               overtakes its reading of the SUBSCRIBE reply)
    fetch      GET "url" with "headers" from this host (never through a proxy): "status",
               "type", "length", and with "identify": true ImageMagick's "%m %wx%h" of the body
Events:
  {"event": "ready"}
  {"event": "available", "usn": ..., "locations": [...]}
  {"event": "unavailable", "usn": ...}
  {"event": "device", "udn": ..., "name": ..., "model": ..., "manufacturer": ...,
   "location": ..., "icon": ..., "services": {type: {"actions": [...], "variables": [...]}}}
  {"event": "error", "what": ...}
With --exercise, every device found is also driven through GUPnP's ServiceProxy: the
actions of the EXERCISE table, then a subscription to its ContentDirectory, dropped by
the probe once SystemUpdateID reads --unsubscribe-at:
  {"event": "call", "action": ..., "ok": bool, "code": n, "message": ..., "result": {...}}
  {"event": "notify", ...} (below), {"event": "unsubscribed"}
With --didl FILE it only reads a DIDL-Lite document with GUPnP-AV's DIDLLiteParser:
  {"event": "object", "container": bool, "id": ..., "title": ..., "res": [...], ...} each
  {"event": "didl", "objects": n}, or {"event": "error", "what": ...} and exit status 1
"""
import argparse
import http.client
import json
import subprocess
import sys
import tempfile
import time
import urllib.parse
import warnings

import gi

gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

CD = "urn:schemas-upnp-org:service:ContentDirectory:1"
CM = "urn:schemas-upnp-org:service:ConnectionManager:1"


def browse(object_id, flag):
    return {"ObjectID": object_id, "BrowseFlag": flag, "Filter": "*", "StartingIndex": "0",
            "RequestedCount": "0", "SortCriteria": ""}


# (service, action, inputs, outputs)
EXERCISE = [
    (CD, "Browse", browse("0", "BrowseDirectChildren"),
     ["Result", "NumberReturned", "TotalMatches", "UpdateID"]),
    (CD, "Browse", browse("0", "Everything"), []),
    (CD, "Browse", browse("fail", "BrowseMetadata"), []),
    (CD, "Search", {"ContainerID": "0", "SearchCriteria": "dc:title contains \"x\"", "Filter": "*",
                    "StartingIndex": "0", "RequestedCount": "0", "SortCriteria": ""},
     ["Result", "NumberReturned", "TotalMatches", "UpdateID"]),
    (CD, "GetSystemUpdateID", {}, ["Id"]),
    (CD, "GetSortCapabilities", {}, ["SortCaps"]),
    (CD, "GetSearchCapabilities", {}, ["SearchCaps"]),
    (CM, "GetProtocolInfo", {}, ["Source", "Sink"]),
    (CM, "GetCurrentConnectionIDs", {}, ["ConnectionIDs"]),
    (CM, "GetCurrentConnectionInfo", {"ConnectionID": "0"},
     ["RcsID", "AVTransportID", "ProtocolInfo", "PeerConnectionManager", "PeerConnectionID",
      "Direction", "Status"]),
    (CM, "GetCurrentConnectionInfo", {"ConnectionID": "5"}, []),
]


def emit(**fields):
    sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
    sys.stdout.flush()


class Probe:
    def __init__(self, interface, port, target, exercise=False, unsubscribe_at=None):
        self.exercise = exercise
        self.unsubscribe_at = unsubscribe_at
        self.subscribed = []
        self.loop = GLib.MainLoop()
        self.client = GSSDP.Client.new(interface)
        self.browser = GSSDP.ResourceBrowser.new(self.client, "ssdp:all")
        self.browser.connect("resource-available", self.on_available)
        self.browser.connect("resource-unavailable", self.on_unavailable)
        self.browser.set_active(True)
        self.context = GUPnP.Context.new(interface, port)
        self.last_sid = None  # of the last NOTIFY, taken or not
        self.context.get_server().connect("request-started", self.on_request_started)
        self.control_point = GUPnP.ControlPoint.new(self.context, target)
        self.control_point.connect("device-proxy-available", self.on_device)
        self.control_point.set_active(True)
        self.pending = {}
        self.devices = {}  # UDN and friendly name -> device proxy
        self.notified = {}  # UDN -> notify events since its last subscribe

    def on_request_started(self, _server, message):
        message.connect("got-headers", self.on_got_headers)

    def on_got_headers(self, message):
        # NOTIFYs reach GUPnP as they arrive, as in any control point.
        if message.get_method() == "NOTIFY":
            self.last_sid = message.get_request_headers().get_one("SID")

    def on_available(self, _browser, usn, locations):
        emit(event="available", usn=usn, locations=list(locations))

    def on_unavailable(self, _browser, usn):
        emit(event="unavailable", usn=usn)

    def on_device(self, _cp, proxy):
        udn = proxy.get_udn()
        self.devices[udn] = proxy
        self.devices[proxy.get_friendly_name()] = proxy
        icon = proxy.get_icon_url(None, -1, -1, -1, True)
        if self.exercise:
            self.drive(proxy)
        record = {
            "udn": udn,
            "name": proxy.get_friendly_name(),
            "model": proxy.get_model_name(),
            "manufacturer": proxy.get_manufacturer(),
            "location": proxy.get_location(),
            "icon": icon[0] if isinstance(icon, tuple) else icon,
            "services": {},
        }
        services = proxy.list_services()
        self.pending[udn] = [record, len(services)]
        if not services:
            self.finish(udn)
        for service in services:
            service.introspect_async(None, self.on_introspected, (udn, service))

    def drive(self, device):
        for service_type, name, inputs, outputs in EXERCISE:
            service = device.get_service(service_type)
            action = GUPnP.ServiceProxyAction.new_from_list(
                name, list(inputs.keys()), list(inputs.values()))
            try:
                service.call_action(action, None)
                ok, values = action.get_result_list(outputs, [GObject.TYPE_STRING] * len(outputs))
                emit(event="call", action=name, ok=True, code=0, message="",
                     result=dict(zip(outputs, values)))
            except GLib.Error as error:
                emit(event="call", action=name, ok=False, code=error.code, message=error.message,
                     result={})
        cd = device.get_service(CD)
        cd.add_notify("SystemUpdateID", GObject.TYPE_STRING, self.on_notify)
        cd.add_notify("ContainerUpdateIDs", GObject.TYPE_STRING, self.on_notify)
        cd.connect("subscription-lost",
                   lambda _proxy, error: emit(event="error", what="subscription lost: " + error.message))
        cd.set_subscribed(True)
        self.subscribed.append(cd)

    def on_notify(self, service, variable, value):
        self.notified[service.get_udn()] = self.notified.get(service.get_udn(), 0) + 1
        emit(event="notify", device=service.get_udn(), variable=variable, value=value,
             at=time.monotonic())
        if variable == "SystemUpdateID" and value == self.unsubscribe_at:
            service.set_subscribed(False)
            emit(event="unsubscribed")

    def on_introspected(self, service, result, data):
        udn, _ = data
        record = self.pending[udn][0]
        try:
            introspection = service.introspect_finish(result)
            record["services"][service.get_service_type()] = {
                "actions": sorted(introspection.list_action_names()),
                "variables": sorted(introspection.list_state_variable_names()),
            }
        except GLib.Error as error:
            record["services"][service.get_service_type()] = {"error": error.message}
        self.pending[udn][1] -= 1
        if self.pending[udn][1] == 0:
            self.finish(udn)

    def finish(self, udn):
        record = self.pending.pop(udn)[0]
        emit(event="device", **record)

    def on_stdin(self, channel, _condition):
        line = channel.readline()
        if not line:
            return False  # no commands (stdin closed): run until stopped
        if line.strip() == "quit":
            self.loop.quit()
            return False
        if line.strip() == "rescan":
            self.browser.rescan()
            self.control_point.rescan()
        elif line.startswith("{"):
            self.command(line)
        return True

    def command(self, line):
        try:
            request = json.loads(line)
            handler = COMMANDS[request["do"]]
        except (ValueError, KeyError) as error:
            emit(event="error", what="bad command: " + repr(error))
            return
        answer = {"event": request["do"], "tag": request.get("tag", "")}
        try:
            fields = handler(self, request)
            if callable(fields):  # answered later, by an idle of low priority
                def later():
                    answer.update(fields())
                    emit(**answer)
                    return False
                GLib.idle_add(later, priority=GLib.PRIORITY_LOW)
                return
            answer.update(fields)
        except (KeyError, GLib.Error, OSError) as error:
            answer.update(ok=False, code=-1, message="command failed: " + repr(error))
        emit(**answer)

    def directory(self, request):
        return self.devices[request["device"]].get_service(CD)

    def run_cd(self, request, name, inputs):
        inputs.update(Filter=request.get("filter", "*"), StartingIndex=str(request.get("start", 0)),
                      RequestedCount=str(request.get("count", 0)), SortCriteria=request.get("sort", ""))
        outputs = ["Result", "NumberReturned", "TotalMatches", "UpdateID"]
        action = GUPnP.ServiceProxyAction.new_from_list(name, list(inputs.keys()), list(inputs.values()))
        try:
            self.directory(request).call_action(action, None)
            _, values = action.get_result_list(outputs, [GObject.TYPE_STRING] * len(outputs))
        except GLib.Error as error:
            return {"ok": False, "code": error.code, "message": error.message}
        result, number, total, update = values
        objects, error = parse_didl(result or "")
        answer = {"ok": error is None, "code": 0, "message": error or "", "number": int(number),
                  "total": int(total), "update": update, "objects": objects,
                  "resultBytes": len((result or "").encode())}
        if request.get("raw"):
            answer["result"] = result
        return answer

    def do_browse(self, request):
        return self.run_cd(request, "Browse", {"ObjectID": request["id"],
                                              "BrowseFlag": request.get("flag", "BrowseDirectChildren")})

    def do_search(self, request):
        return self.run_cd(request, "Search", {"ContainerID": request["container"],
                                              "SearchCriteria": request["criteria"]})

    def do_page(self, request):
        size = request.get("size", 200)
        started = time.monotonic()
        ids, totals, pages, overfull, total, longest = [], set(), 0, 0, 0, 0
        while True:
            # Each page goes on from what came: a reply may hold fewer than asked for.
            page = dict(request, start=len(ids), count=size)
            if "criteria" in request:
                answer = self.do_search(dict(page, container=request["id"]))
            else:
                answer = self.do_browse(page)
            if not answer["ok"]:
                return answer
            pages += 1
            total = answer["total"]
            totals.add(total)
            overfull += (size and answer["number"] > size) or answer["number"] != len(answer["objects"])
            longest = max(longest, answer["resultBytes"])
            ids += [record["id"] for record in answer["objects"]]
            if answer["number"] == 0 or len(ids) >= total:
                break
        return {"ok": True, "code": 0, "pages": pages, "total": total, "totals": sorted(totals),
                "ids": ids, "overfull": overfull, "maxResultBytes": longest,
                "seconds": time.monotonic() - started}

    def do_subscribe(self, request):
        cd = self.directory(request)
        if cd not in self.subscribed:
            cd.add_notify("SystemUpdateID", GObject.TYPE_STRING, self.on_notify)
            cd.add_notify("ContainerUpdateIDs", GObject.TYPE_STRING, self.on_notify)
            cd.connect("subscription-lost",
                       lambda _proxy, error: emit(event="error", what="subscription lost: %s"
                                                  % (error.message if error else "")))
            self.subscribed.append(cd)
        self.notified[cd.get_udn()] = 0
        cd.set_subscribed(True)
        return {"ok": True}

    def do_unsubscribe(self, request):
        cd = self.directory(request)
        cd.set_subscribed(False)
        # GUPnP 1.6 queues its UNSUBSCRIBE without ever sending it: sent here, for the SID of
        # the last NOTIFY, so that the device does not keep the subscription to its expiry.
        if self.last_sid:
            parts = urllib.parse.urlsplit(cd.get_event_subscription_url())
            connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=5)
            try:
                connection.request("UNSUBSCRIBE", parts.path or "/", headers={"SID": self.last_sid})
                connection.getresponse().read()
            except OSError:
                pass
            finally:
                connection.close()
            self.last_sid = None
        return {"ok": True}

    def do_settle(self, request):
        # GUPnP queues the notifications of a NOTIFY it took in an idle of default priority,
        # before it answers: one of low priority runs after them.
        udn = self.directory(request).get_udn()
        return lambda: {"ok": True, "code": 0, "notified": self.notified.get(udn, 0)}

    def do_fetch(self, request):
        return fetch(request["url"], request.get("headers", {}), request.get("identify", False))


COMMANDS = {"browse": Probe.do_browse, "search": Probe.do_search, "page": Probe.do_page,
            "subscribe": Probe.do_subscribe, "unsubscribe": Probe.do_unsubscribe,
            "settle": Probe.do_settle, "fetch": Probe.do_fetch}


def fetch(url, headers, identify):
    """A GET with http.client: a direct connection whatever the environment's proxy says."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=20)
    try:
        connection.request("GET", parts.path + ("?" + parts.query if parts.query else ""),
                           headers=headers)
        response = connection.getresponse()
        body = response.read()
    finally:
        connection.close()
    answer = {"ok": True, "code": 0, "status": response.status,
              "type": response.getheader("Content-Type", ""), "length": len(body)}
    if identify:
        with tempfile.NamedTemporaryFile() as image:
            image.write(body)
            image.flush()
            run = subprocess.run(["identify", "-format", "%m %wx%h", image.name],
                                 capture_output=True, text=True, check=False)
            answer["identify"] = run.stdout if run.returncode == 0 else "failed: " + run.stderr
    return answer


def parse_didl(text):
    """GUPnP-AV's reading of a DIDL-Lite document: (object records, error text or None)."""
    gi.require_version("GUPnPAV", "1.0")
    from gi.repository import GUPnPAV  # noqa: E402

    warnings.simplefilter("ignore", DeprecationWarning)  # get_artist: the one artist we write
    parser = GUPnPAV.DIDLLiteParser.new()
    objects = []

    def on_object(_parser, didl_object):
        record = {
            "container": isinstance(didl_object, GUPnPAV.DIDLLiteContainer),
            "id": didl_object.get_id(),
            "parentID": didl_object.get_parent_id(),
            "restricted": didl_object.get_restricted(),
            "title": didl_object.get_title(),
            "class": didl_object.get_upnp_class(),
            "creator": didl_object.get_creator(),
            "artist": didl_object.get_artist(),
            "album": didl_object.get_album(),
            "genre": didl_object.get_genre(),
            "date": didl_object.get_date(),
            "albumArtURI": didl_object.get_album_art(),
            "track": didl_object.get_track_number(),
            "res": [],
        }
        for res in didl_object.get_resources():
            info = res.get_protocol_info()
            record["res"].append({
                "uri": res.get_uri(),
                "protocolInfo": info.to_string() if info else None,
                "size": res.get_size64(),
                "duration": res.get_duration(),
                "bitrate": res.get_bitrate(),
                "width": res.get_width(),
                "height": res.get_height(),
            })
        if record["container"]:
            record["childCount"] = didl_object.get_child_count()
            record["searchable"] = didl_object.get_searchable()
            record["searchClasses"] = list(didl_object.get_search_classes())
        else:
            record["refID"] = didl_object.get_ref_id()
        objects.append(record)

    parser.connect("object-available", on_object)
    try:
        parser.parse_didl(text)
    except GLib.Error as error:
        return objects, error.message
    return objects, None


def read_didl(path):
    with open(path, "rb") as handle:
        text = handle.read().decode("utf-8")
    objects, error = parse_didl(text)
    if error is not None:
        emit(event="error", what=error)
        return 1
    for record in objects:
        emit(event="object", **record)
    emit(event="didl", objects=len(objects))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--didl")
    parser.add_argument("--interface")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--target", default="urn:schemas-upnp-org:device:MediaServer:1")
    parser.add_argument("--exercise", action="store_true")
    parser.add_argument("--unsubscribe-at")
    parser.add_argument("--commands", help="a file (FIFO) to read commands from instead of stdin")
    args = parser.parse_args()
    if args.didl:
        return read_didl(args.didl)
    if not args.interface:
        parser.error("--interface is required")
    try:
        probe = Probe(args.interface, args.port, args.target, args.exercise, args.unsubscribe_at)
    except GLib.Error as error:
        emit(event="error", what=error.message)
        return 1
    # A FIFO opened for writing too never reads as ended when the test's writer closes.
    commands = open(args.commands, "r+b", buffering=0) if args.commands else sys.stdin
    channel = GLib.IOChannel.unix_new(commands.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      probe.on_stdin)
    emit(event="ready")
    probe.loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
