# Records of the local XML interface: browse lists, peer and server records, events,
# playlist lists and paging.
list(APPEND XML_SOURCES BrowseLists.cpp MediaStats.cpp Stats.cpp DaapServerList.cpp HttpXmlPeerList.cpp
  Peers.cpp)

kiv_test(XmlLocalTests
  SOURCES tests/BrowseListsTest.cpp tests/LocalPeerRecordsTest.cpp tests/XmlLocalTestSupport.cpp
  DEPS Xml)
