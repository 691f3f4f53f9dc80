// SHA-256 of an image held in memory, with the library the program uses
// (libgcrypt, through IdentifyImage) or with Qt's hash, which the windows
// and the command line used before; for timing the two whole processes
// against each other, e.g. with /usr/bin/time.
// Run: build/bin/image_hash gcrypt|qt [MiB, 1024 unless given]
#include <QByteArray>
#include <QCryptographicHash>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>

#include "image/image_identity.h"

int main(int argc, char** argv) {
  const std::string library = argc > 1 ? argv[1] : "";
  const long mebibytes = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1024;
  if ((library != "gcrypt" && library != "qt") || mebibytes <= 0 || mebibytes >= 4096) {
    std::fprintf(stderr, "usage: image_hash gcrypt|qt [MiB below 4096]\n");
    return 2;
  }
  QByteArray image(static_cast<qsizetype>(mebibytes) << 20, Qt::Uninitialized);
  char* bytes = image.data();
  for (qsizetype i = 0; i < image.size(); ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 8));

  const auto start = std::chrono::steady_clock::now();
  std::string hex;
  if (library == "gcrypt") {
    hex = varnholt::IdentifyImage({reinterpret_cast<const std::uint8_t*>(image.constData()),
                                   static_cast<std::size_t>(image.size())})
              .sha256;
  } else {
    hex = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex().toStdString();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %ld MiB in %.3f s (%.0f MiB/s), %s\n", library.c_str(), mebibytes, seconds,
              static_cast<double>(mebibytes) / seconds, hex.c_str());
  return 0;
}
