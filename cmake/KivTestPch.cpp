// Holds the precompiled header that every test binary reuses (see kiv_test).
