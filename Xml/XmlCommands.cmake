# Connection-server commands and their builders, buddy lists, config.xml and the client
# profile lists; documents stored in files.
list(APPEND XML_SOURCES
  KivXmlFile.cpp ConfigXml.cpp
  XmlCommand.cpp UdpResponse.cpp XmlCommandList.cpp XmlCommandReport.cpp SendSessionKey.cpp
  XmlCommandBuilders.cpp BuddyList.cpp ClientProfileLists.cpp Favorites.cpp)
list(APPEND XML_DEPS KivEncoding KivCrypto)

kiv_test(XmlCommandsTests
  SOURCES tests/ConfigXmlTest.cpp tests/XmlCommandTest.cpp tests/XmlCommandBuildersTest.cpp
          tests/BuddyListTest.cpp tests/ClientProfileListsTest.cpp
  DEPS Xml)

kiv_fuzzer(XmlConfigFilesFuzzer SOURCES fuzz/XmlConfigFilesFuzzer.cpp DEPS Xml)
