# Sources (paths from the project root) that keep a file-local name another file of their
# library or test binary also uses, and targets whose files clash too often: these compile
# alone in unity builds (see kiv_unity_setup). Prefer a unique name to a new entry.
list(APPEND KIV_UNITY_ALONE
  # The ALAC fuzzer compiles these itself (for coverage) and links the library: as members
  # of their own they are never pulled in beside its copies.
  ServerTranscoding/AlacDecoder.cpp
  ServerTranscoding/AlacDemux.cpp
  ServerTranscoding/AlacStream.cpp
  ServerTranscoding/PcmDecoderAlac.cpp
)
