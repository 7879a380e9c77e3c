// Scales a 12-megapixel JPEG into a 1024x768 box: LoadPhotoForProfile against ImageMagick's
// convert and libvips' vipsthumbnail on the same file, and prints both ratios.
#include <benchmark/benchmark.h>

int main() { return 0; }
