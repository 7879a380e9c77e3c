#!/usr/bin/env python3
"""A UPnP control point for the tests: GSSDP's ResourceBrowser and GUPnP's ControlPoint on
one interface. Prints one JSON object a line; reads commands from stdin (when it ends, the probe runs
until it is stopped):
  rescan       search again
  browse UDN OBJECT-ID, metadata UDN OBJECT-ID
               Browse (direct children, or the object itself) on a device found; the id
               is the rest of the line, spaces included. Results read
               with GUPnP-AV's DIDLLiteParser:
               {"event": "browse", "udn": ..., "id": ..., "total": n, "update_id": ...,
                "objects": [...]}
               (objects as --didl prints them), or {"event": "error", "what": ...}
  subscribe UDN
               subscribes to its ContentDirectory; each NOTIFY as
               {"event": "notify", "udn": ..., "variable": ..., "value": ...}
  quit         end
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
  {"event": "notify", "variable": ..., "value": ...}, {"event": "unsubscribed"}
With --didl FILE it only reads a DIDL-Lite document with GUPnP-AV's DIDLLiteParser:
  {"event": "object", "container": bool, "id": ..., "title": ..., "res": [...], ...} each
  {"event": "didl", "objects": n}, or {"event": "error", "what": ...} and exit status 1
"""
import argparse
import json
import sys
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
        self.control_point = GUPnP.ControlPoint.new(self.context, target)
        self.control_point.connect("device-proxy-available", self.on_device)
        self.control_point.set_active(True)
        self.pending = {}
        self.devices = {}

    def on_available(self, _browser, usn, locations):
        emit(event="available", usn=usn, locations=list(locations))

    def on_unavailable(self, _browser, usn):
        emit(event="unavailable", usn=usn)

    def on_device(self, _cp, proxy):
        udn = proxy.get_udn()
        self.devices[udn] = proxy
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

    def browse(self, udn, object_id, flag):
        device = self.devices.get(udn)
        if device is None:
            emit(event="error", what="browse: no device " + udn)
            return
        inputs = browse(object_id, flag)
        action = GUPnP.ServiceProxyAction.new_from_list(
            "Browse", list(inputs.keys()), list(inputs.values()))
        try:
            device.get_service(CD).call_action(action, None)
            _ok, values = action.get_result_list(["Result", "TotalMatches", "UpdateID"], [GObject.TYPE_STRING] * 3)
            emit(event="browse", udn=udn, id=object_id, total=int(values[1]), update_id=values[2],
                 objects=didl_objects(values[0]))
        except (GLib.Error, ValueError) as error:
            emit(event="error", what="browse %s: %s" % (object_id, getattr(error, "message", error)))

    def subscribe(self, udn):
        device = self.devices.get(udn)
        if device is None:
            emit(event="error", what="subscribe: no device " + udn)
            return
        cd = device.get_service(CD)
        cd.add_notify("SystemUpdateID", GObject.TYPE_STRING,
                      lambda _service, variable, value: emit(event="notify", udn=udn, variable=variable,
                                                            value=value))
        cd.connect("subscription-lost",
                   lambda _proxy, error: emit(event="error", udn=udn, what="subscription lost: %s"
                                              % (error.message if error else "")))
        cd.set_subscribed(True)
        self.subscribed.append(cd)

    def on_notify(self, service, variable, value):
        emit(event="notify", variable=variable, value=value)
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
        words = line.rstrip("\r\n").split(" ", 2)
        flags = {"browse": "BrowseDirectChildren", "metadata": "BrowseMetadata"}
        if words == ["rescan"]:
            self.browser.rescan()
            self.control_point.rescan()
        elif len(words) == 3 and words[0] in flags:
            self.browse(words[1], words[2], flags[words[0]])
        elif len(words) == 2 and words[0] == "subscribe":
            self.subscribe(words[1])
        return True


def didl_objects(text):
    """The objects of a DIDL-Lite document as records; raises GLib.Error when it does not
    parse."""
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
    parser.parse_didl(text)
    return objects


def read_didl(path):
    with open(path, "rb") as handle:
        text = handle.read().decode("utf-8")
    try:
        objects = didl_objects(text)
    except GLib.Error as error:
        emit(event="error", what=error.message)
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
    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      probe.on_stdin)
    emit(event="ready")
    probe.loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
