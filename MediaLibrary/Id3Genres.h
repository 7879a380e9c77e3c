// The ID3v1 genre names, shared by the MP3 (TCON) and MPEG-4 (gnre) readers.
#pragma once

#include <string>

constexpr int kId3v1GenreCount = 148;

// The name of genre number n ("Blues" for 0 ... "Synthpop" for 147); null outside.
const char* GetId3v1GenreName(int number);

// The genre of a TCON text: "(n)" with n below 148 gives genre n's name, "(n)Text" with n
// from 148 to 254 gives Text when it has at least two characters; any other text stays.
std::string ResolveId3Genre(const std::string& text);
