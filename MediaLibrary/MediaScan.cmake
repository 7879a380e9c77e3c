# Walking the shared folders: the file scanner, the scan driver and the file server.
list(APPEND MEDIALIBRARY_SOURCES FileScanner.cpp LocalFileDatabaseScan.cpp FileServer.cpp)

kiv_test(MediaScanTests
  SOURCES tests/FileScannerTest.cpp tests/ScanDriverTest.cpp tests/FileServerTest.cpp
  DEPS MediaLibrary MediaTestSupport
  LABELS thread
  TIMEOUT 120)
kiv_media_fixtures_required(MediaScanTests)

# Needs minidlnad (Debian "minidlna" 1.3.0) at run time, for comparison only: not in
# tools/deps.txt.
kiv_benchmark(FileScannerBench SOURCES bench/FileScannerBench.cpp
  DEPS MediaLibrary MediaTestSupport KivTestSupport GTest::gtest)
