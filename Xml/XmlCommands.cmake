# Connection-server commands and their builders, buddy lists, config.xml and the client
# profile lists; documents stored in files.
list(APPEND XML_SOURCES
  KivXmlFile.cpp ConfigXml.cpp)
list(APPEND XML_DEPS KivEncoding)

kiv_test(XmlCommandsTests
  SOURCES tests/ConfigXmlTest.cpp
  DEPS Xml)
