# Records of the local XML interface: browse lists, peer and server records, events,
# playlist lists and paging.
list(APPEND XML_SOURCES BrowseLists.cpp)

kiv_test(XmlLocalTests
  SOURCES tests/BrowseListsTest.cpp tests/XmlLocalTestSupport.cpp
  DEPS Xml)
