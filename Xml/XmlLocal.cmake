# Records of the local XML interface: browse lists, peer and server records, events,
# playlist lists and paging.
list(APPEND XML_SOURCES BrowseLists.cpp MediaStats.cpp Stats.cpp DaapServerList.cpp HttpXmlPeerList.cpp
  Peers.cpp PeerClientMusicEvent.cpp PeerClientDpapLimitEvent.cpp HttpXPlayLists.cpp
  XPageRequest.cpp)
# The music event travels on a signal.
list(APPEND XML_DEPS KivThread)
find_package(SQLite3 REQUIRED)

kiv_test(XmlLocalTests
  SOURCES tests/BrowseListsTest.cpp tests/LocalPeerRecordsTest.cpp tests/LocalEventsTest.cpp
          tests/XmlLocalTestSupport.cpp
  DEPS Xml SQLite::SQLite3)

kiv_fuzzer(LocalRecordsFuzzer SOURCES fuzz/LocalRecordsFuzzer.cpp DEPS Xml)
