// A build tool: turns one icon PNG into its bare pixels, four bytes each (red,
// green, blue, alpha), row by row, so that the window can take its icon
// without decoding a PNG at start-up.
//
//   icon_pixels IN.png OUT.rgba
#include <QFile>
#include <QImage>
#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: icon_pixels IN.png OUT.rgba\n");
    return 2;
  }
  const QImage image =
      QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_RGBA8888);
  if (image.isNull() || image.width() != image.height()) {
    std::fprintf(stderr, "icon_pixels: %s is not a square image\n", argv[1]);
    return 1;
  }
  QFile out(QString::fromLocal8Bit(argv[2]));
  const auto row_bytes = static_cast<qint64>(image.width()) * 4;
  bool written = out.open(QIODevice::WriteOnly);
  for (int y = 0; written && y < image.height(); ++y) {
    written =
        out.write(reinterpret_cast<const char*>(image.constScanLine(y)), row_bytes) == row_bytes;
  }
  if (!written || !out.flush()) {
    std::fprintf(stderr, "icon_pixels: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
