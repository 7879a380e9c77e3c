# Folders whose libraries and test binaries are unity builds (see kiv_unity_setup); the
# others join once their clashing local names are sorted out.
set(KIV_UNITY_DIRS
  tests/support
  Shared/KivBase
  Shared/KivEncoding
  Shared/KivThread
  Shared/KivCrypto
  Shared/KivOpt
  Xml
  Shared/AccountManager
  Shared/NetworkProxy
  Shared/KivConnection
  Shared/SmtpClient
  Shared/ZepProtocol
  XmppClient
  HttpKit
  UPnPKit
  HttpServer
  Apps)

# Sources (paths from the project root) that keep a file-local name another file of their
# library or test binary also uses, and targets whose files clash too often: these compile
# alone in unity builds (see kiv_unity_setup). Prefer a unique name to a new entry.
list(APPEND KIV_UNITY_ALONE
  Shared/KivConnection/tests/ClientConnectionProxyTest.cpp
  Shared/KivCrypto/KivCipherInputStream.cpp
  Shared/NetworkProxy/StunClient.cpp
  Shared/NetworkProxy/tests/ConnectorScriptTest.cpp
  Shared/NetworkProxy/tests/StunClientTest.cpp
  Shared/SmtpClient/tests/SmtpScriptTest.cpp
  Shared/ZepProtocol/ZepUdpConnection.cpp
  Shared/ZepProtocol/ZepUdpProtocol.cpp
  Xml/Favorites.cpp
  Xml/KivXmlValue.cpp
  Xml/tests/ClientProfileListsTest.cpp
  Xml/tests/XFileTest.cpp
  Xml/tests/XProfileTest.cpp
  Xml/tests/XRequestTest.cpp
)
