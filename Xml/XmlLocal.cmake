# Records of the local XML interface: browse lists, peer and server records, events,
# playlist lists and paging.
list(APPEND XML_SOURCES BrowseLists.cpp MediaStats.cpp Stats.cpp DaapServerList.cpp HttpXmlPeerList.cpp
  Peers.cpp PeerClientMusicEvent.cpp PeerClientDpapLimitEvent.cpp HttpXPlayLists.cpp
  XPageRequest.cpp)

kiv_test(XmlLocalTests
  SOURCES tests/BrowseListsTest.cpp tests/LocalPeerRecordsTest.cpp tests/LocalEventsTest.cpp
          tests/XmlLocalTestSupport.cpp
  DEPS Xml)

kiv_fuzzer(LocalRecordsFuzzer SOURCES fuzz/LocalRecordsFuzzer.cpp DEPS Xml)
