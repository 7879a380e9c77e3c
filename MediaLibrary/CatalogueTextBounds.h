// What keeps every catalogue message within what a buddy's reader takes (the inflated
// bound of one message, KIV_XML_MAX_MESSAGE_INFLATED_SIZE): each text a file's tags give is
// cut when the file is indexed, so that one file always fits in a message, and revisions
// and deltas are cut by their estimated bytes as well as their number of changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Xml/KivXmlDocument.h"

class XFile;

// The most bytes of one tag text (a title, an artist, a comment...), cut at a UTF-8
// character boundary.
constexpr size_t kMaxIndexedTextBytes = 16 * 1024;
// The most estimated bytes of the files one revision collects and one delta carries: half
// the reader's bound, the margin for what the estimate leaves out.
constexpr uint64_t kMaxDeltaBytes = KIV_XML_MAX_MESSAGE_INFLATED_SIZE / 2;

// Cuts text to at most maxBytes, never inside a UTF-8 sequence; true when it was cut.
bool CutAtCharacterBoundary(std::string& text, size_t maxBytes);
// Cuts every tag text of the file to kMaxIndexedTextBytes; the number of texts cut.
int BoundIndexedTexts(XFile& file);
// An upper estimate of the bytes the file takes in a delta once written and escaped.
uint64_t EstimatedDeltaBytes(const XFile& file);
