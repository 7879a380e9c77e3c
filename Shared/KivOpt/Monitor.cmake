# Background work of the server side: the pacer of its loops and the inotify monitor of
# the shared folders.
list(APPEND KIVOPT_SOURCES Pacer.cpp KivInotifySystem.cpp FileSystemChangeMonitor.cpp)
list(APPEND KIVOPT_DEPS KivThread)

kiv_test(KivOptPacerTests SOURCES tests/PacerTest.cpp DEPS KivOpt)

kiv_test(KivOptMonitorTests
  SOURCES tests/FileSystemChangeMonitorTest.cpp
  DEPS KivOpt
  LABELS thread
  TIMEOUT 120)
