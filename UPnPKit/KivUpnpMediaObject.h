// One object of a content directory as the DIDL-Lite writer reads it: an item (song,
// photo) or a container, with its resources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct KivUpnpMediaResource {
  std::string uri;
  std::string protocolInfo;
  int64_t size = -1;              // bytes; -1: not written
  int64_t durationSeconds = -1;   // -1: not written
  int64_t bitrate = -1;           // bytes per second; -1: not written
  std::string resolution;         // "1600x1200"; empty: not written
};

struct KivUpnpSearchClass {
  std::string upnpClass;
  bool includeDerived = true;
};

struct KivUpnpMediaObject {
  bool isContainer = false;
  std::string id;
  std::string parentId;
  std::string refId;  // items only; empty: none
  std::string title;
  std::string creator;
  std::string date;
  std::string artist;  // one upnp:artist, without role
  std::string album;
  std::string genre;
  std::string albumArtUri;
  unsigned originalTrackNumber = 0;  // 0: not written
  std::string upnpClass;
  std::vector<KivUpnpMediaResource> resources;
  // Containers.
  bool searchable = false;
  int64_t childCount = -1;  // -1: not written
  std::vector<KivUpnpSearchClass> searchClasses;
};
