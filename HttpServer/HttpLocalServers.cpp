/*
 * Creates the web application server and the per-buddy server manager behind the client side's
 * factory interface, so that callers there need not know the HTTP classes.
 */
#include "HttpServer/HttpLocalServers.h"

#include "HttpServer/HttpAppServer.h"
#include "HttpServer/HttpPeerServerManager.h"

std::unique_ptr<ClientAppServer> HttpLocalServerFactory::CreateAppServer(ClientCache* clientCache, int port) {
  return std::make_unique<HttpAppServer>(clientCache, port);
}

std::unique_ptr<ClientPeerServerManager> HttpLocalServerFactory::CreatePeerServerManager(
    ClientCache* clientCache) {
  return std::make_unique<HttpPeerServerManager>(clientCache);
}

void KivInstallHttpLocalServers() { KivSetClientLocalServerFactory(std::make_shared<HttpLocalServerFactory>()); }
