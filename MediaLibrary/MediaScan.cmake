# Walking the shared folders: the file scanner, the scan driver and the file server.
list(APPEND MEDIALIBRARY_SOURCES FileScanner.cpp LocalFileDatabaseScan.cpp FileServer.cpp)

kiv_test(MediaScanTests
  SOURCES tests/FileDatabaseTestSupport.cpp tests/FileScannerTest.cpp tests/ScanDriverTest.cpp tests/FileServerTest.cpp
  DEPS MediaLibrary
  TIMEOUT 120)
kiv_media_fixtures_required(MediaScanTests)
