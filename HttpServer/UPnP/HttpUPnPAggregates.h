// The content-directory objects tied to no one kind of media: the root container, the
// two aggregating searches and the catch-all search.
#pragma once

#include "HttpServer/UPnP/HttpUPnPExtension.h"

// "Root" ("0"): Music and Pictures; searched, all of the buddy's music.
class HttpUPnPRootContainer : public HttpUPnPExtension {
 public:
  using HttpUPnPExtension::HttpUPnPExtension;
  int Browse(KivUpnpAction& action, const std::string& objectId,
             const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                     const UPnPBrowseArguments& args) override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args,
                  uint32_t& numberReturned, uint32_t& totalMatches) override;
};

// Searched by a class containing "object.container": every container object's search.
class HttpUPnPAllContainers : public HttpUPnPExtension {
 public:
  using HttpUPnPExtension::HttpUPnPExtension;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
};

// "upnp:class exists true": the searches of every object registered before it.
class HttpUPnPAllEntries : public HttpUPnPExtension {
 public:
  using HttpUPnPExtension::HttpUPnPExtension;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args,
                  uint32_t& numberReturned, uint32_t& totalMatches) override;
};

// Matches every class: the buddy's songs under the criteria's field filters.
class HttpUPnPGeneralSearch : public HttpUPnPExtension {
 public:
  using HttpUPnPExtension::HttpUPnPExtension;
  bool MatchesClass(const std::string& classText, bool partial) const override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args,
                  uint32_t& numberReturned, uint32_t& totalMatches) override;
};
