# The document core: writer, reader, field tables, gzip, message buffers.
find_package(ZLIB REQUIRED)
list(APPEND XML_SOURCES
  KivXml.cpp KivXmlCodeList.cpp KivXmlGzip.cpp KivXmlWriter.cpp KivXmlReader.cpp
  KivXmlValue.cpp KivXmlField.cpp KivXmlTypeRegistry.cpp KivXmlDocument.cpp
  XmlMessageBuffer.cpp XRequestFile.cpp KivXmlElement.cpp KivXmlElementStream.cpp KivXmlSafeText.cpp)
list(APPEND XML_DEPS KivCrypto ZLIB::ZLIB)

kiv_test(XmlCoreTests
  SOURCES tests/KivXmlWriterTest.cpp tests/KivXmlReaderTest.cpp tests/KivXmlValueTest.cpp
          tests/KivXmlFieldTest.cpp tests/XmlMessageBufferTest.cpp tests/KivXmlElementTest.cpp
          tests/KivXmlSafeTextTest.cpp
          tests/KivXmlTestClasses.cpp
  DEPS Xml)

if(LUMIVAST_BENCHMARKS)
  find_package(EXPAT REQUIRED)
  kiv_benchmark(XmlCoreBench SOURCES bench/KivXmlBench.cpp DEPS Xml EXPAT::EXPAT)
endif()
kiv_fuzzer(KivXmlReaderFuzzer SOURCES fuzz/KivXmlReaderFuzzer.cpp tests/KivXmlTestClasses.cpp DEPS Xml)

kiv_test(XmlCoreThreadTests
  SOURCES tests/KivXmlThreadTest.cpp tests/KivXmlTestClasses.cpp
  DEPS Xml LABELS thread)
