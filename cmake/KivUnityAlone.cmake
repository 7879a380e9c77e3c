# Sources (paths from the project root) that keep a file-local name another file of their
# library or test binary also uses, and targets whose files clash too often: these compile
# alone in unity builds (see kiv_unity_setup). Prefer a unique name to a new entry.
list(APPEND KIV_UNITY_ALONE
  ClientCacheTests
  Core/Client/ClientCacheDelta.cpp
  Core/Client/ClientCacheGroupings.cpp
  Core/Client/ClientCachePeers.cpp
  Core/Client/ClientContentCacheRead.cpp
  Core/Client/ClientContentCacheWrite.cpp
  Core/Client/tests/ClientCacheKeptOrderTest.cpp
  Core/Client/tests/SearchResultTest.cpp
  MediaLibrary/LocalFileDatabase.cpp
  MediaLibrary/tests/FileServerTest.cpp
  MediaLibrary/tests/ScanDriverTest.cpp
  Shared/KivConnection/tests/ClientConnectionProxyTest.cpp
  Shared/KivCrypto/KivCipherInputStream.cpp
  Shared/NetworkProxy/StunClient.cpp
  Shared/NetworkProxy/tests/ConnectorScriptTest.cpp
  Shared/NetworkProxy/tests/StunClientTest.cpp
  Shared/SmtpClient/tests/SmtpScriptTest.cpp
  Shared/ZepProtocol/ZepUdpConnection.cpp
  Shared/ZepProtocol/ZepUdpProtocol.cpp
  Xml/tests/ClientProfileListsTest.cpp
  Xml/tests/XFileTest.cpp
  Xml/tests/XProfileTest.cpp
  Xml/tests/XRequestTest.cpp
)
