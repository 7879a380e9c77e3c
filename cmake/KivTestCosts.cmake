# The long tests, with the seconds each took on two cores (the slower of its normal and
# sanitizer runs). CTest starts tests in descending COST; a fresh clone has no timings of an
# earlier run (Testing/Temporary/CTestCostData.txt), so without these a long test may start
# last and run alone at the end of the stage. Only the order matters: round figures do.
set(KIV_TEST_COSTS
  RunLocalScript=155
  RunServicesScript=140
  HttpBrowserTests=67
  ClientCacheBrowseIndexTests=60
  DaapServerTests=52
  MediaPhotoTests=46
  UPnPMusicWalkTests=45
  XmppProsodyTests=46
  HttpPlayersTests=42
  DemoFiles=40
  MediaFixtures=31
  TwoPeerMilestoneNetns=28
  TwoPeerMilestone=25
  RendezVousProcessTests=24
  MediaDatabaseTests=24
  ClientProcessorManagerTests=23
  TestBuddyTests=22
  MediaSendersTests=90
  ClientContentCacheReadTests=20
  ClientCacheTests=36
  UPnPNetnsTests=27
  HttpServerTests=24
  UPnPDeviceTests=18
  ClientProcessorTests=19
  KivOptSqliteTests=15
  ZepTcpRelayTests=13
  ZepUdpProtocolTests=100
  ZepUdpLossTests=90
  DnssdAvahiTestsInNamespace=9)

foreach(entry IN LISTS KIV_TEST_COSTS)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 seconds)
  set(KIV_TEST_COST_${name} ${seconds})
endforeach()

# kiv_test_cost(test): its COST from the table (called for every test by kiv_test_environment).
function(kiv_test_cost test)
  if(DEFINED KIV_TEST_COST_${test})
    set_tests_properties(${test} PROPERTIES COST ${KIV_TEST_COST_${test}})
    set_property(GLOBAL APPEND PROPERTY KIV_COSTED_TESTS ${test})
  endif()
endfunction()

# A renamed or removed test would silently lose its place: said at configure time.
function(kiv_check_test_costs)
  get_property(costed GLOBAL PROPERTY KIV_COSTED_TESTS)
  foreach(entry IN LISTS KIV_TEST_COSTS)
    string(REGEX REPLACE "=.*" "" name "${entry}")
    if(NOT name IN_LIST costed)
      message(WARNING "cmake/KivTestCosts.cmake names ${name}, which no kiv_test_environment registered")
    endif()
  endforeach()
endfunction()
