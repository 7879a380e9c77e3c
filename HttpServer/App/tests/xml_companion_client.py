#!/usr/bin/env python3
"""Plays the companion photo client against /xml/*: the getpeers long poll, the folder tree,
getphotos for the five queries and a delta from a held revision, and every URL prototype
fetched through getcontent and read by `identify`.

Usage: xml_companion_client.py PORT PEER_ID PHOTO_ID NEW_ID DELETED_ID
Prints "WAITING" when its long poll is sent (the driver then changes the catalogue) and
"DONE" at the end; exits non-zero with a message on the first failed check."""
import subprocess
import sys
import tempfile
import urllib.request
import xml.etree.ElementTree as ET

port, peer, photo, new_id, deleted_id = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
base = "http://127.0.0.1:%s" % port


def fail(message):
    print("FAIL " + message, flush=True)
    sys.exit(1)


def get(path, timeout=20):
    with urllib.request.urlopen(base + path, timeout=timeout) as reply:
        return reply.status, reply.read()


def document(path, root_name, timeout=20):
    status, body = get(path, timeout)
    if status != 200:
        fail("%s: status %d" % (path, status))
    try:
        root = ET.fromstring(body)
    except ET.ParseError as error:
        fail("%s: not XML (%s)" % (path, error))
    if root.tag != root_name:
        fail("%s: root %s" % (path, root.tag))
    return root


def photo_ids(root):
    return [p.get("Id") for p in root.findall("Photo")]


peers = document("/xml/getpeers", "Peers")
signature = peers.get("PeerArraySignature")
mine = [p for p in peers.findall("Peer") if p.get("PeerId") == peer]
if not mine or int(mine[0].get("PhotoFiles")) < 1:
    fail("getpeers does not list peer %s with photos: %s" % (peer, ET.tostring(peers)))
if mine[0].find("ScreenName") is None or mine[0].find("Location") is None:
    fail("getpeers: no names")

q = "peerId=%s" % peer
folders = document("/xml/getfolders?%s&mediaType=PHOTO" % q, "Folders")
if folders.get("FromRevision") != "-1" or folders.get("MediaType") != "PHOTO":
    fail("getfolders attributes %s" % folders.attrib)
# The deepest first chain of folders names a folder path.
chain, node = [], folders
while node.find("Folder") is not None:
    node = node.find("Folder")
    chain.append(node.get("Name"))
if not chain:
    fail("getfolders: no folder tree")
months = [m.get("Name") for m in folders.findall("YearMonth")]

everything = document("/xml/getphotos?%s" % q, "Photos")
revision = everything.get("Revision")
all_ids = photo_ids(everything)
if photo not in all_ids:
    fail("getphotos: photo %s not among %s" % (photo, all_ids))
folder_path = "/".join(urllib.request.quote(name) for name in chain)
in_folder = photo_ids(document("/xml/getphotos/%s?%s" % (folder_path, q), "Photos"))
if not in_folder or not set(in_folder) <= set(all_ids):
    fail("getphotos folder %s: %s" % (chain, in_folder))
for list_kind in ("Album", "Face", "Event"):
    for entry in folders.findall(list_kind):
        listed = photo_ids(document("/xml/getphotos?%s&listId=%s" % (q, entry.get("Id")), "Photos"))
        if not set(listed) <= set(all_ids):
            fail("getphotos list %s: %s" % (entry.get("Id"), listed))
if months:
    in_month = photo_ids(document("/xml/getphotos?%s&yearMonth=%s" % (q, months[0]), "Photos"))
    if not in_month or not set(in_month) <= set(all_ids):
        fail("getphotos month %s: %s" % (months[0], in_month))
rectangle = document("/xml/getphotos?%s&geoFilter=1&south=-90000000&west=-180000000&north=90000000"
                     "&east=180000000&minDistance=1000000&revision=%s" % (q, revision), "Photos")
if rectangle.get("FromRevision") != "-1" or rectangle.get("GeoFilter") != "1":
    fail("getphotos rectangle attributes %s" % rectangle.attrib)
cluster = rectangle.find("Photo/GeoCluster")
if cluster is not None:
    members = document("/xml/getphotos?%s&geoCluster=1&latitude=%s&longitude=%s&minDistance=1000000"
                       % (q, cluster.get("Latitude"), cluster.get("Longitude")), "Photos")
    if len(members.findall("Photo")) != int(cluster.get("PhotoCount")):
        fail("getphotos cluster: %d photos, %s counted" % (len(members.findall("Photo")), cluster.get("PhotoCount")))

for name in ("Small", "Medium", "Large", "Custom"):
    prototype = everything.get(name + "PhotoUrlPrototype")
    if not prototype or not prototype.startswith(base + "/xml/getcontent?"):
        fail("prototype %s: %s" % (name, prototype))
    url = prototype + photo + ("&width=100&height=80" if name == "Custom" else "")
    with urllib.request.urlopen(url, timeout=20) as reply:
        body = reply.read()
    with tempfile.NamedTemporaryFile(suffix=".img") as image:
        image.write(body)
        image.flush()
        kind = subprocess.run(["identify", "-format", "%m", image.name], capture_output=True, text=True)
    if kind.returncode != 0 or kind.stdout != "JPEG":
        fail("%s content: %s %s" % (name, kind.stdout, kind.stderr))

print("WAITING", flush=True)
changed = document("/xml/getpeers?peerArraySignature=%s&changeWait=120" % signature, "Peers", timeout=60)
if changed.get("PeerArraySignature") == signature:
    fail("the long poll came back without a change")
delta = document("/xml/getphotos?%s&revision=%s" % (q, revision), "Photos")
if delta.get("FromRevision") != revision:
    fail("delta FromRevision %s" % delta.get("FromRevision"))
if new_id not in photo_ids(delta):
    fail("delta: new photo %s not in %s" % (new_id, photo_ids(delta)))
if deleted_id not in [d.get("Id") for d in delta.findall("DeletedId")]:
    fail("delta: no DeletedId %s" % deleted_id)
print("DONE", flush=True)
