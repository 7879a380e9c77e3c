# Peers, catalogue entries, sets and deltas, peer requests and delivery profiles.
list(APPEND XML_SOURCES
  Peer.cpp HttpXmlPeer.cpp PeerState.cpp PeerWithState.cpp XmlSockAddr.cpp
  BuddyListMediaTypes.cpp PeerProfile.cpp PeerLoad.cpp)

kiv_test(XmlCatalogueTests
  SOURCES tests/PeerTest.cpp tests/PeerLoadTest.cpp
  DEPS Xml)
