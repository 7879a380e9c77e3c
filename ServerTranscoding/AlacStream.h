// A byte reader over a C file stream for the ALAC demuxer: sized reads, skips that also work on
// pipes, and integers converted from the data's byte order. The file is not owned.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

struct AlacStream {
  FILE* file = nullptr;
  bool bigEndian = true;
  bool atEnd = false;  // a read of a non-zero count gave no byte at all
};

std::unique_ptr<AlacStream> AlacStreamCreate(FILE* file, bool bigEndian);
// The bytes read, fewer at the end of the file.
std::size_t AlacStreamRead(AlacStream& stream, std::size_t count, void* destination);
// Forward by count bytes; a stream that cannot seek reads and drops them.
bool AlacStreamSkip(AlacStream& stream, uint64_t count);
int64_t AlacStreamTell(AlacStream& stream);
bool AlacStreamSetPosition(AlacStream& stream, int64_t position);
inline bool AlacStreamAtEnd(const AlacStream& stream) { return stream.atEnd; }
// Each is false when the stream held fewer bytes than the value.
bool AlacStreamReadUInt8(AlacStream& stream, uint8_t* value);
bool AlacStreamReadInt8(AlacStream& stream, int8_t* value);
bool AlacStreamReadUInt16(AlacStream& stream, uint16_t* value);
bool AlacStreamReadInt16(AlacStream& stream, int16_t* value);
bool AlacStreamReadUInt32(AlacStream& stream, uint32_t* value);
bool AlacStreamReadInt32(AlacStream& stream, int32_t* value);

// The demuxer's and decoder's diagnostics: printf-style text to the standard error stream, also
// kept in *last without its line feed so the caller can log why it failed.
void AlacReport(std::string* last, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Where the diagnostics are written: the standard error stream unless set; null drops them
// (a fuzzer, which keeps that stream for its own reports).
void AlacSetReportStream(FILE* stream);
