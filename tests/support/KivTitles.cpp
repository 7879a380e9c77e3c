#include "tests/support/KivTitles.h"

#include <iterator>
#include <random>

namespace kivtest {

// Titles shaped like a real catalogue: articles in front or after a comma, track and
// volume numbers, accents, ampersands, mixed case, a few non-Latin titles.
std::vector<std::string> MakeTitles(int count, uint32_t seed) {
  const char* articles[] = {"", "", "", "The ", "A ", "Les ", "Die ", "El ", "La "};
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

}  // namespace kivtest
