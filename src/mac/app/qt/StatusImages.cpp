// Drawing the status-item images and loading them from the resources.
#include "StatusImages.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

// One lamp: its fill, the darker rim that keeps it apart from a light panel,
// and the letter's colour. The fills are light enough to stand out on a dark
// panel too.
struct Lamp {
  const char* name;
  QColor fill;
  QColor rim;
  QColor letter;
};

const Lamp kLamps[] = {
    {"hipGray", QColor(0x8e, 0x8e, 0x8e), QColor(0x55, 0x55, 0x55), QColor(0xff, 0xff, 0xff)},
    {"hipColor", QColor(0x2f, 0x80, 0xed), QColor(0x1b, 0x4f, 0x99), QColor(0xff, 0xff, 0xff)},
    {"hipColor_Green", QColor(0x27, 0xa8, 0x44), QColor(0x17, 0x6b, 0x2a), QColor(0xff, 0xff, 0xff)},
    {"hipColor_Yellow", QColor(0xf5, 0xc5, 0x18), QColor(0x8f, 0x70, 0x00), QColor(0x2b, 0x23, 0x00)},
    {"hipColor_Orange", QColor(0xf2, 0x84, 0x1f), QColor(0x94, 0x48, 0x0a), QColor(0xff, 0xff, 0xff)},
    {"hipColor_Red", QColor(0xe0, 0x31, 0x31), QColor(0x8c, 0x15, 0x15), QColor(0xff, 0xff, 0xff)},
};

const Lamp* find_lamp(const QString& name) {
  for (const Lamp& lamp : kLamps) {
    if (name == QLatin1String(lamp.name)) return &lamp;
  }
  return nullptr;
}

}  // namespace

QStringList status_image_names() {
  QStringList names;
  for (const Lamp& lamp : kLamps) names << QString::fromLatin1(lamp.name);
  return names;
}

const QList<int>& status_image_sizes() {
  static const QList<int> sizes{16, 22, 24, 32, 48, 64};
  return sizes;
}

QString status_image_file(const QString& name, int size) {
  return name + QLatin1Char('-') + QString::number(size) + QLatin1String(".png");
}

QImage draw_status_image(const QString& name, int size) {
  const Lamp* lamp = find_lamp(name);
  if (lamp == nullptr || size < 8) return QImage();
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);

  // The lamp: a disc with a rim of at least one pixel, lit from above on
  // the larger sizes.
  const qreal s = size;
  const qreal rim = std::max<qreal>(1.0, s / 16.0);
  const QRectF disc(rim / 2, rim / 2, s - rim, s - rim);
  QColor top = lamp->fill;
  if (size >= 32) top = lamp->fill.lighter(118);
  QLinearGradient shade(0, 0, 0, s);
  shade.setColorAt(0, top);
  shade.setColorAt(1, lamp->fill);
  p.setPen(QPen(lamp->rim, rim));
  p.setBrush(shade);
  p.drawEllipse(disc);

  // The letter "H" from three bars on whole pixels, so it stays sharp at
  // 16 pixels.
  p.setRenderHint(QPainter::Antialiasing, false);
  const int bar = std::max(2, static_cast<int>(std::lround(s * 0.12)));
  const int width = static_cast<int>(std::lround(s * 0.44));
  const int height = static_cast<int>(std::lround(s * 0.5));
  const int left = static_cast<int>(std::lround(s / 2 - width / 2.0));
  const int topY = static_cast<int>(std::lround(s / 2 - height / 2.0));
  const int right = left + width - bar;
  const int middle = static_cast<int>(std::lround(s / 2 - bar / 2.0));
  p.setPen(Qt::NoPen);
  p.setBrush(lamp->letter);
  p.drawRect(left, topY, bar, height);
  p.drawRect(right, topY, bar, height);
  p.drawRect(left, middle, width, bar);
  p.end();
  return image;
}

QIcon status_icon(const QString& name) {
  if (find_lamp(name) == nullptr) return QIcon();
  QIcon icon;
  for (int size : status_image_sizes()) {
    icon.addFile(QLatin1String(":/images/") + status_image_file(name, size), QSize(size, size));
  }
  return icon;
}
