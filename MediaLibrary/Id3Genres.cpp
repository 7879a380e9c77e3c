/*
 * Turns genre numbers into names and resolves texts that start with a number in parentheses. Both
 * functions use one table, whose index is the genre number. A text that does not fit the expected
 * form comes back unchanged, so callers get no error to handle.
 */
#include "MediaLibrary/Id3Genres.h"

#include <cstdlib>

namespace {

// The ID3v1 genres with the Winamp extensions, by number.
constexpr const char* kId3v1Genres[kId3v1GenreCount] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
    "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk",
    "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave",
    "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy",
    "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American",
    "Cabaret", "New Wave", "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
    "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk",
    "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic",
    "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour",
    "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad",
    "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A capella",
    "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie",
    "Britpop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "Synthpop",
};

}  // namespace

// The result points into static storage: it stays valid and must not be freed.
const char* GetId3v1GenreName(int number) {
  return number >= 0 && number < kId3v1GenreCount ? kId3v1Genres[number] : nullptr;
}

std::string ResolveId3Genre(const std::string& text) {
  if (text.empty() || text[0] != '(') return text;
  std::size_t end = 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // Rejects "()" and "(Live)", which have no digit after the parenthesis, "(17", which ends too
  // early, and "(17a)", where something other than the closing parenthesis follows.
  if (end == 1 || end >= text.size() || text[end] != ')') return text;
  // Only the first digits count: a number that long is no genre anyway.
  if (end - 1 > 4) return text;
  // atoi stops at the parenthesis. With one to four digits the number lies between 0 and 9999, so
  // it cannot overflow and needs no check for negative values before it indexes the table.
  int number = std::atoi(text.c_str() + 1);
  // Text after a known number is dropped: "(9)Heavy" gives "Metal", and "(17)(8)" gives only
  // "Rock".
  if (number < kId3v1GenreCount) return kId3v1Genres[number];
  // When the parenthesis is the last character, end + 1 equals the length, which substr accepts
  // and answers with an empty string.
  std::string refinement = text.substr(end + 1);
  // "(200)Shoegaze" gives "Shoegaze", while "(200)", "(200)X" and "(255)Shoegaze" stay whole.
  if (number <= 254 && refinement.size() >= 2) return refinement;
  return text;
}
