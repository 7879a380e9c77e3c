# Preferences store: typed settings in the CONFIG table, secret values sealed with a key
# file beside the database.
list(APPEND KIVOPT_SOURCES UserPreferences.cpp UserPreferencesSqlite.cpp SecretKeyFile.cpp)
list(APPEND KIVOPT_DEPS KivCrypto)

kiv_test(KivOptPrefsTests
  SOURCES tests/UserPreferencesSqliteTest.cpp tests/SecretKeyFileTest.cpp
  DEPS KivOpt
  LABELS thread)
