// kvx-status-images: draws the status-item images into PNG files at build
// time, for the program's resources and the installation.
//
//   kvx-status-images <folder> [<qrc>]   <name>-<size>.png for every image,
//                                        and the resource list naming them
//                                        under ":/images/"
//   kvx-status-images --sheet <file>     one picture of every image at 16,
//                                        22 and 32 pixels on a light and a
//                                        dark panel, to judge them by
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstring>

#include "StatusImages.h"

namespace {

// Collects the resource list in memory while the PNGs are saved and writes it last, so a failed
// drawing returns 1 before the list file is touched.
int write_all(const QString& folder, const QString& qrcPath) {
  if (!QDir().mkpath(folder)) {
    fprintf(stderr, "kvx-status-images: cannot make %s\n", qPrintable(folder));
    return 1;
  }
  QString qrc = QStringLiteral("<RCC>\n  <qresource prefix=\"/images\">\n");
  for (const QString& name : status_image_names()) {
    for (int size : status_image_sizes()) {
      const QString file = status_image_file(name, size);
      // Absolute, because the resource compiler resolves relative names against the list's own
      // folder, which may differ from this one.
      const QString path = QDir(folder).absoluteFilePath(file);
      if (!draw_status_image(name, size).save(path, "PNG")) {
        fprintf(stderr, "kvx-status-images: cannot write %s\n", qPrintable(path));
        return 1;
      }
      // The alias keeps the bare name, such as "hipGray-16.png", which status_icon looks up under
      // ":/images/". The path is escaped because an "&" in a folder name would break the XML.
      qrc += QStringLiteral("    <file alias=\"%1\">%2</file>\n").arg(file, path.toHtmlEscaped());
    }
  }
  qrc += QStringLiteral("  </qresource>\n</RCC>\n");
  if (qrcPath.isEmpty()) return 0;
  QFile out(qrcPath);
  // Writes are buffered, so the flush makes a full disk show up here as a failure.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(qrc.toUtf8()) < 0 || !out.flush()) {
    fprintf(stderr, "kvx-status-images: cannot write %s\n", qPrintable(qrcPath));
    return 1;
  }
  return 0;
}

int write_sheet(const QString& path) {
  const QList<int> sizes{16, 22, 32};
  const QColor panels[] = {QColor(0xf0, 0xf0, 0xf0), QColor(0x2b, 0x2b, 0x2b)};
  const int gap = 6, groupGap = 18, rowHeight = 44;
  const int count = static_cast<int>(status_image_names().size());
  int width = groupGap;
  // With six images: 18 + (6*22 + 18) + (6*28 + 18) + (6*38 + 18) = 600 pixels.
  for (int size : sizes) width += count * (size + gap) + groupGap;
  QImage sheet(width, rowHeight * 2, QImage::Format_ARGB32);
  QPainter p(&sheet);
  for (int row = 0; row < 2; ++row) {
    // A new QImage holds uninitialised pixels; the two fills cover it completely and must precede
    // the lamps, whose surroundings are transparent.
    p.fillRect(0, row * rowHeight, width, rowHeight, panels[row]);
    int x = groupGap;
    for (int size : sizes) {
      for (const QString& name : status_image_names()) {
        // Centred in the row: a 16-pixel image starts 14 pixels down, a 32-pixel one 6.
        p.drawImage(x, row * rowHeight + (rowHeight - size) / 2, draw_status_image(name, size));
        x += size + gap;
      }
      x += groupGap;
    }
  }
  p.end();
  if (!sheet.save(path, "PNG")) {
    fprintf(stderr, "kvx-status-images: cannot write %s\n", qPrintable(path));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 2 || argc == 3) && argv[1][0] != '-') {
    return write_all(QString::fromLocal8Bit(argv[1]), argc == 3 ? QString::fromLocal8Bit(argv[2]) : QString());
  }
  if (argc == 3 && strcmp(argv[1], "--sheet") == 0) return write_sheet(QString::fromLocal8Bit(argv[2]));
  fprintf(stderr, "usage: kvx-status-images <folder> [<qrc>] | --sheet <file>\n");
  return 1;
}
