/*
 * Builds title lists from fixed word tables and a seeded std::mt19937. Each title comes from a run
 * of draws, so within one build a seed gives the same list again, and a longer list begins with
 * the shorter one. Adding or removing a draw or a table entry changes the titles a seed gives.
 */
#include "tests/support/KivTitles.h"

#include <iterator>
#include <random>

namespace kivtest {

// Titles shaped like a real catalogue: articles in front or after a comma, track and
// volume numbers, accents, ampersands, mixed case, a few non-Latin titles.
std::vector<std::string> MakeTitles(int count, uint32_t seed) {
  // Repeated entries are weights: three of the nine are empty, so about a third of these titles
  // have no article.
  const char* articles[] = {"", "", "", "The ", "A ", "Les ", "Die ", "El ", "La "};
  // Two words are split into two literals because a hex escape runs on through any hex digits
  // after it, and b and e are such digits.
  const char* words[] = {"Love", "night", "HEART", "Dream", "road", "Fire", "Rain", "Moon",
                         "Blue", "city", "Dance", "Time", "Caf\xC3\xA9", "No\xC3\xABl",
                         "\xC3\x9C" "ber", "Se\xC3\xB1or", "Gar\xC3\xA7on", "Stra\xC3\x9F" "e",
                         "Rock", "Roll", "Soul", "Light", "Shadow", "River", "Song", "Summer",
                         "winter", "Angel", "Star", "Ocean", "Paradise", "Highway", "Memory",
                         "don't", "AC/DC", "Mr.", "St.", "Live", "Remix", "Acoustic"};
  const char* joins[] = {" ", " ", " ", " and ", " & ", " of the ", " in ", ", "};
  std::mt19937 rng(seed);
  auto pick = [&](auto& list) { return list[rng() % std::size(list)]; };
  std::vector<std::string> titles;
  titles.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string title;
    // One draw in 20 picks the form: 0 to 2 build their own, 3 and 4 add a suffix to the usual
    // words, and 5 to 19 stay plain.
    int shape = static_cast<int>(rng() % 20);
    if (shape == 0) {
      title = "Track " + std::to_string(rng() % 30 + 1);
    } else if (shape == 1) {
      title = std::string(pick(words)) + ", The";
    } else if (shape == 2) {
      title = "\xE6\x97\xA5\xE6\x9C\xAC " + std::string(pick(words));  // not Latin-1
    } else {
      title = pick(articles);
      int n = static_cast<int>(rng() % 4) + 1;
      for (int w = 0; w < n; ++w) {
        if (w) title += pick(joins);
        title += pick(words);
      }
      if (shape == 3) title += " (Vol. " + std::to_string(rng() % 12 + 1) + ")";
      if (shape == 4) title += " - Part " + std::to_string(rng() % 3 + 1);
    }
    titles.push_back(title);
  }
  return titles;
}

std::vector<std::string> MakeClassicalTitles(int count, uint32_t seed) {
  // The c after the last escape is written \x63, as a plain c would be read as part of that
  // escape.
  const char* works[] = {"Symphony", "Piano Concerto", "Violin Concerto", "String Quartet",
                         "Piano Sonata", "Cello Suite", "Sinfonia concertante", "Serenade",
                         "Klavierst\xC3\xBC\x63k", "Pr\xC3\xA9lude et Fugue", "Trio \xC3\xA9l\xC3\xA9giaque"};
  const char* keys[] = {"C major", "C minor", "D major", "D minor", "E-flat major", "E minor",
                        "F major", "F-sharp minor", "G major", "G minor", "A major", "A minor",
                        "B-flat major", "B minor"};
  const char* nicknames[] = {"", "", "", " \"Choral\"", " \"Eroica\"", " \"Pathetique\"",
                             " \"Jupiter\"", " \"The Great\"", " \"Emperor\""};
  const char* numerals[] = {"I", "II", "III", "IV", "V", "VI"};
  const char* tempi[] = {"Allegro ma non troppo, un poco maestoso", "Molto vivace", "Adagio molto e cantabile",
                         "Presto - Allegro assai", "Andante con moto", "Allegretto", "Largo",
                         "Scherzo: Allegro vivace", "Finale: Allegro con brio", "Menuetto & Trio"};
  std::mt19937 rng(seed);
  auto pick = [&](auto& list) { return list[rng() % std::size(list)]; };
  std::vector<std::string> titles;
  titles.reserve(static_cast<size_t>(count));
  while (static_cast<int>(titles.size()) < count) {
    std::string title = std::string(pick(works)) + " No. " + std::to_string(rng() % 40 + 1) + " in " +
                        pick(keys) + ", Op. " + std::to_string(rng() % 130 + 1) + pick(nicknames) +
                        ": " + pick(numerals) + ". " + pick(tempi);
    // One suffix is enough to reach 60: the shortest title, such as "Serenade No. 1 in C major,
    // Op. 1: I. Largo", has 42 bytes and the suffix adds 32.
    if (title.size() < 60) title += " (Live at the Royal Albert Hall)";
    if (title.size() > 120) title.resize(120);
    // Never cut inside a character.
    while (!title.empty() && (static_cast<unsigned char>(title.back()) & 0xC0) == 0x80) title.pop_back();
    // A lead byte without its continuation bytes is no character, so it goes too; a title that
    // ends in ASCII passes both steps unchanged.
    if (!title.empty() && static_cast<unsigned char>(title.back()) >= 0xC0) title.pop_back();
    titles.push_back(title);
  }
  return titles;
}

}  // namespace kivtest
