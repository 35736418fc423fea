// The six status-item images ("hipGray", "hipColor", "hipColor_Green",
// "hipColor_Yellow", "hipColor_Orange", "hipColor_Red"): a round lamp with
// an "H", drawn for this product at each size a panel asks for. The build
// draws them into PNG files (kvx-status-images), which the program carries
// as Qt resources under ":/images/" and the installation ships in
// Resources/images/.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>
#include <QStringList>

// The image names, in the order above.
QStringList status_image_names();
// The pixel sizes drawn for each image.
const QList<int>& status_image_sizes();
// The file name of one drawing: "<name>-<size>.png".
QString status_image_file(const QString& name, int size);

// Draws image name at size x size pixels (transparent around the lamp). A
// null image for an unknown name.
QImage draw_status_image(const QString& name, int size);

// The image with every size, from the program's resources; a null icon for
// an unknown name.
QIcon status_icon(const QString& name);
