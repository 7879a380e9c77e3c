// kiv-catalogue-gen: writes a synthetic buddy catalogue as the gzip XML deltas a buddy
// receives from revision 0, with the CSV manifest of the live rows.
//   kiv-catalogue-gen --out DIR [--seed N] [--tracks N] [--photos N] [--playlists N]
//                     [--history N] [--max-change N] [--signature N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/CatalogueGenerator.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: kiv-catalogue-gen --out DIR [--seed N] [--tracks N] [--photos N] [--playlists N] [--history N] "
          "[--max-change N] [--signature N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kivtest::CatalogueSpec spec;
  std::string out;
  const struct {
    const char* name;
    uint32_t kivtest::CatalogueSpec::*field;
  } options[] = {
      {"--seed", &kivtest::CatalogueSpec::seed},           {"--tracks", &kivtest::CatalogueSpec::tracks},
      {"--photos", &kivtest::CatalogueSpec::photos},       {"--playlists", &kivtest::CatalogueSpec::playlists},
      {"--history", &kivtest::CatalogueSpec::historySteps}, {"--max-change", &kivtest::CatalogueSpec::maxChangePerDelta},
  };
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    char* end = nullptr;
    const unsigned long value = strtoul(argv[i + 1], &end, 10);
    const bool number = *argv[i + 1] != '\0' && *end == '\0' && value <= 0xFFFFFFFFul;
    bool known = false;
    if (strcmp(argv[i], "--out") == 0) {
      out = argv[i + 1];
      known = true;
    } else if (strcmp(argv[i], "--signature") == 0 && number) {
      spec.signature = static_cast<int32_t>(value);
      known = true;
    }
    for (const auto& option : options) {
      if (strcmp(argv[i], option.name) == 0 && number) {
        spec.*option.field = static_cast<uint32_t>(value);
        known = true;
      }
    }
    if (!known) return Usage();
  }
  if (out.empty()) return Usage();
  kivtest::CatalogueGenerator generator(spec);
  if (!generator.WriteFiles(out)) {
    fprintf(stderr, "kiv-catalogue-gen: cannot write into %s\n", out.c_str());
    return 1;
  }
  printf("revision %u\n", generator.GetRevision());
  return 0;
}
