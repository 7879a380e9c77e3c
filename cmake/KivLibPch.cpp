// Holds the standard headers that the libraries reuse precompiled (see kiv_library).
