# Peers, catalogue entries, sets and deltas, peer requests and delivery profiles.
list(APPEND XML_SOURCES
  Peer.cpp HttpXmlPeer.cpp PeerState.cpp PeerWithState.cpp XmlSockAddr.cpp
  BuddyListMediaTypes.cpp PeerProfile.cpp PeerLoad.cpp
  XProfile.cpp XMusicProfile.cpp XPhotoProfile.cpp XVideoProfile.cpp
  XFileType.cpp XFileUsage.cpp XMusic.cpp XPhoto.cpp XVideo.cpp XFile.cpp XFileColumnTable.cpp
  XPlaylist.cpp XPlaylistItem.cpp XFileSet.cpp XFileSetDelta.cpp
  XRequestConstants.cpp XRequestDatabase.cpp XRequestFileWithProfile.cpp XResponseFile.cpp)

kiv_test(XmlCatalogueTests
  SOURCES tests/PeerTest.cpp tests/PeerLoadTest.cpp tests/XProfileTest.cpp tests/XFileTest.cpp
          tests/XFileSetDeltaTest.cpp tests/XRequestTest.cpp tests/XFileRowSourceTest.cpp
  DEPS Xml KivOpt)

kiv_fuzzer(XmlPeerMessagesFuzzer SOURCES fuzz/XmlPeerMessagesFuzzer.cpp DEPS Xml)
