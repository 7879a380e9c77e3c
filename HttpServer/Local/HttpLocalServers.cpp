/*
 * Gives the client side a factory that makes the HTTP application server and the peer server
 * manager on demand, and hands the stored UPnP settings and observer to each manager it makes.
 */
#include "HttpServer/Local/HttpLocalServers.h"

#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/Local/HttpPeerServerManager.h"

HttpLocalServerFactory::HttpLocalServerFactory() : HttpLocalServerFactory(HttpPeerServerManager::SsdpSettings()) {}

HttpLocalServerFactory::HttpLocalServerFactory(const KivUpnpEngineSettings& upnpSettings,
                                               PeerServerObserver* observer)
    : _upnpSettings(upnpSettings), _observer(observer) {}

std::unique_ptr<ClientAppServer> HttpLocalServerFactory::CreateAppServer(CatalogueView* clientCache, int port) {
  return std::make_unique<HttpAppServer>(clientCache, port);
}

std::unique_ptr<ClientPeerServerManager> HttpLocalServerFactory::CreatePeerServerManager(CatalogueView* clientCache) {
  return std::make_unique<HttpPeerServerManager>(clientCache, _upnpSettings, _observer);
}

void KivInstallHttpLocalServers() { KivSetClientLocalServerFactory(std::make_shared<HttpLocalServerFactory>()); }

// Replaces the default SSDP settings and the null observer of the plain variant; managers created
// through this factory get both.
void KivInstallHttpLocalServers(const KivUpnpEngineSettings& upnpSettings, PeerServerObserver* observer) {
  KivSetClientLocalServerFactory(std::make_shared<HttpLocalServerFactory>(upnpSettings, observer));
}
